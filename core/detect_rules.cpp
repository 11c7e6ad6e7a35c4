// The detector's constant tables: secret rules, search windows, personal-data patterns and
// calling codes. Provider prefixes follow each provider's published token format.
#include <array>

#include "core/detect.hpp"
#include "core/detect_internal.hpp"

namespace mirq::detect {
namespace {

using V = ValidatorTag;
using K = std::string_view;

// Keyword lists, one per rule row.
constexpr K kPem[] = {"-----begin"};
constexpr K kAnthropic[] = {"sk-ant-"};
constexpr K kOpenAi[] = {"sk-proj-", "sk-svcacct-", "sk-admin-", "sk-none-", "t3blbkfj"};
constexpr K kOpenRouter[] = {"sk-or-v1-"};
constexpr K kSk[] = {"sk-"};
constexpr K kGroq[] = {"gsk_"};
constexpr K kXai[] = {"xai-"};
constexpr K kHf[] = {"hf_"};
constexpr K kReplicate[] = {"r8_"};
constexpr K kPerplexity[] = {"pplx-"};
constexpr K kGoogle[] = {"aiza"};
constexpr K kGoogleOauth[] = {"gocspx-"};
constexpr K kAws[] = {"akia", "asia", "abia", "acca", "a3t"};
constexpr K kSecret[] = {"secret"};
constexpr K kGithub[] = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"};
constexpr K kGithubPat[] = {"github_pat_"};
constexpr K kGitlab[] = {"glpat-", "glptt-", "gldt-", "glrt-"};
constexpr K kStripe[] = {"sk_live", "sk_test", "sk_prod", "rk_live", "rk_test", "rk_prod"};
constexpr K kStripeWebhook[] = {"whsec_"};
constexpr K kSlack[] = {"xoxb-", "xoxp-", "xoxa-", "xoxr-", "xoxs-", "xoxo-", "xoxe"};
constexpr K kSlackApp[] = {"xapp-"};
constexpr K kWebhook[] = {"hooks.slack.com", "/api/webhooks/"};
constexpr K kTelegram[] = {":a"};
constexpr K kSendgrid[] = {"sg."};
constexpr K kNpm[] = {"npm_"};
constexpr K kPypi[] = {"pypi-ageichlwas5vcmc"};
constexpr K kShopify[] = {"shpat_", "shpca_", "shppa_", "shpss_"};
constexpr K kDigitalOcean[] = {"dop_v1_", "doo_v1_", "dor_v1_"};
constexpr K kTwilio[] = {"sk"};
constexpr K kMailchimp[] = {"-us"};
constexpr K kVault[] = {"hvs.", "hvb."};
constexpr K kDatabricks[] = {"dapi"};
constexpr K kLinear[] = {"lin_api_"};
constexpr K kNotion[] = {"ntn_"};
constexpr K kPostman[] = {"pmak-"};
constexpr K kAtlassian[] = {"atatt3"};
constexpr K kSupabase[] = {"sbp_"};
constexpr K kAge[] = {"age-secret-key-1"};
constexpr K kFacebook[] = {"eaa"};
constexpr K kAzureStorage[] = {"accountkey="};
constexpr K kAzureAd[] = {"q~"};
constexpr K kJwt[] = {"eyj"};
constexpr K kScheme[] = {"://"};
constexpr K kAuthorization[] = {"authorization"};
constexpr K kApiKeyHeader[] = {"api-key", "x-auth-token", "subscription-key"};
constexpr K kCurl[] = {"curl"};
constexpr K kMysql[] = {"mysql"};
constexpr K kBearer[] = {"bearer"};
constexpr K kCliFlag[] = {"--pass",   "--token", "--secret", "--api",    "--auth",
                          "--access", "--db-",   "--admin-", "--client-"};
constexpr K kGeneric[] = {"pass", "pwd", "secret", "token", "key", "credential", "auth", "dsn"};

constexpr Validator v(V tag, float param = 0.0f) { return Validator{tag, param}; }

// clang-format off
constexpr SecretRule kRules[] = {
  {v(V::None), "private-key", "Private key", "PRIVATE_KEY", kPem,
   R"re((-----BEGIN[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----(?:[A-Za-z0-9+/=\s]|\\[nr]|[A-Za-z][A-Za-z-]{1,30}:[^\n\\]*){32,}?-----END[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----))re",
   0.99f, 0},
  {v(V::PemTail), "private-key-truncated", "Private key", "PRIVATE_KEY", kPem,
   R"re((-----BEGIN[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----(?:[A-Za-z0-9+/=\s]|\\[nr]){64,}))re",
   0.9f, 0},
  {v(V::None), "anthropic-api-key", "Anthropic API key", "API_KEY", kAnthropic,
   R"re(\b(sk-ant-[a-z]{2,6}[0-9]{2}-[A-Za-z0-9_-]{32,400})(?:[^A-Za-z0-9_-]|$))re", 0.99f, 1},
  {v(V::None), "openai-api-key", "OpenAI API key", "API_KEY", kOpenAi,
   R"re(\b((?:sk-proj-|sk-svcacct-|sk-admin-|sk-None-)[A-Za-z0-9_-]{20,400}|sk-[A-Za-z0-9]{20}T3BlbkFJ[A-Za-z0-9]{20})(?:[^A-Za-z0-9_-]|$))re",
   0.98f, 1},
  {v(V::None), "openrouter-api-key", "OpenRouter API key", "API_KEY", kOpenRouter,
   R"re(\b(sk-or-v1-[a-f0-9]{64})\b)re", 0.98f, 1},
  {v(V::DigitAndLetter), "sk-api-key", "API key", "API_KEY", kSk,
   R"re(\b(sk-[A-Za-z0-9]{32,64})(?:[^A-Za-z0-9_-]|$))re", 0.85f, 1},
  {v(V::None), "groq-api-key", "Groq API key", "API_KEY", kGroq,
   R"re(\b(gsk_[A-Za-z0-9]{52})\b)re", 0.97f, 1},
  {v(V::None), "xai-api-key", "xAI API key", "API_KEY", kXai,
   R"re(\b(xai-[A-Za-z0-9]{80})\b)re", 0.97f, 1},
  {v(V::MinEntropy, 3.8f), "huggingface-token", "Hugging Face token", "TOKEN", kHf,
   R"re(\b(hf_[A-Za-z0-9]{34,40})\b)re", 0.95f, 1},
  {v(V::DigitAndLetter), "replicate-api-token", "Replicate API token", "TOKEN", kReplicate,
   R"re(\b(r8_[A-Za-z0-9]{37})\b)re", 0.95f, 1},
  {v(V::None), "perplexity-api-key", "Perplexity API key", "API_KEY", kPerplexity,
   R"re(\b(pplx-[A-Za-z0-9]{48})\b)re", 0.97f, 1},
  {v(V::MinEntropy, 3.5f), "google-api-key", "Google API key", "API_KEY", kGoogle,
   R"re(\b(AIza[0-9A-Za-z_-]{35})(?:[^0-9A-Za-z_-]|$))re", 0.95f, 1},
  {v(V::None), "google-oauth-secret", "Google OAuth client secret", "SECRET", kGoogleOauth,
   R"re(\b(GOCSPX-[A-Za-z0-9_-]{28})(?:[^A-Za-z0-9_-]|$))re", 0.97f, 1},
  {v(V::MinEntropy, 3.0f), "aws-access-key", "AWS access key ID", "API_KEY", kAws,
   R"re(\b((?:AKIA|ASIA|ABIA|ACCA|A3T[A-Z0-9])[A-Z2-7]{16})\b)re", 0.97f, 1},
  {v(V::MinEntropy, 4.0f), "aws-secret-key", "AWS secret access key", "SECRET", kSecret,
   R"re((?i)(?:aws)?_?secret_?(?:access)?_?key["'\x60]?[ \t]*(?:=|:=|:|=>)[ \t]*["'\x60]?([A-Za-z0-9/+]{40})(?:[^A-Za-z0-9/+=]|$))re",
   0.9f, 1},
  {v(V::MinEntropy, 3.0f), "github-token", "GitHub token", "TOKEN", kGithub,
   R"re(\b((?:ghp_|gho_|ghu_|ghs_|ghr_)[A-Za-z0-9]{36,251})\b)re", 0.98f, 1},
  {v(V::None), "github-fine-grained-pat", "GitHub fine-grained token", "TOKEN", kGithubPat,
   R"re(\b(github_pat_[A-Za-z0-9_]{60,120})\b)re", 0.98f, 1},
  {v(V::None), "gitlab-token", "GitLab token", "TOKEN", kGitlab,
   R"re(\b((?:glpat-|glptt-|gldt-|glrt-)[A-Za-z0-9_-]{20,64})(?:[^A-Za-z0-9_-]|$))re", 0.97f, 1},
  {v(V::None), "stripe-key", "Stripe secret key", "API_KEY", kStripe,
   R"re(\b((?:sk|rk)_(?:live|test|prod)_[A-Za-z0-9]{10,99})\b)re", 0.97f, 1},
  {v(V::None), "stripe-webhook-secret", "Stripe webhook secret", "SECRET", kStripeWebhook,
   R"re(\b(whsec_[A-Za-z0-9+/=]{32,100}))re", 0.97f, 1},
  {v(V::DigitAndLetter), "slack-token", "Slack token", "TOKEN", kSlack,
   R"re(\b((?:xoxe\.)?xox[bpaorse]-[0-9][0-9A-Za-z-]{23,249}))re", 0.95f, 1},
  {v(V::None), "slack-app-token", "Slack app token", "TOKEN", kSlackApp,
   R"re((?i)\b(xapp-[0-9]-[A-Z0-9]+-[0-9]+-[a-z0-9]+))re", 0.95f, 1},
  {v(V::None), "webhook-url", "Webhook URL", "SECRET", kWebhook,
   R"re((https?://hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9+/]{43,56}|https://(?:ptb\.|canary\.)?discord(?:app)?\.com/api/webhooks/[0-9]{15,22}/[A-Za-z0-9_-]{60,72}))re",
   0.95f, 1},
  {v(V::None), "telegram-bot-token", "Telegram bot token", "TOKEN", kTelegram,
   R"re(\b([0-9]{5,16}:A[A-Za-z0-9_-]{34})(?:[^A-Za-z0-9_-]|$))re", 0.9f, 1},
  {v(V::None), "sendgrid-api-key", "SendGrid API key", "API_KEY", kSendgrid,
   R"re(\b(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})(?:[^A-Za-z0-9_-]|$))re", 0.97f, 1},
  {v(V::DigitAndLetter), "npm-token", "npm access token", "TOKEN", kNpm,
   R"re(\b(npm_[A-Za-z0-9]{36})\b)re", 0.97f, 1},
  {v(V::None), "pypi-token", "PyPI upload token", "TOKEN", kPypi,
   R"re(\b(pypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,300}))re", 0.98f, 1},
  {v(V::None), "shopify-token", "Shopify access token", "TOKEN", kShopify,
   R"re(\b((?:shpat_|shpca_|shppa_|shpss_)[a-fA-F0-9]{32})\b)re", 0.97f, 1},
  {v(V::None), "digitalocean-token", "DigitalOcean token", "TOKEN", kDigitalOcean,
   R"re(\b((?:dop_v1_|doo_v1_|dor_v1_)[a-f0-9]{64})\b)re", 0.97f, 1},
  {v(V::DigitAndLetter), "twilio-api-key", "Twilio API key", "API_KEY", kTwilio,
   R"re(\b(SK[0-9a-fA-F]{32})\b)re", 0.85f, 1},
  {v(V::None), "mailchimp-api-key", "Mailchimp API key", "API_KEY", kMailchimp,
   R"re(\b([0-9a-f]{32}-us[0-9]{1,2})\b)re", 0.9f, 1},
  {v(V::None), "hashicorp-vault-token", "HashiCorp Vault token", "TOKEN", kVault,
   R"re(\b((?:hvs\.|hvb\.)[A-Za-z0-9_-]{90,300}))re", 0.95f, 1},
  {v(V::DigitAndLetter), "databricks-token", "Databricks token", "TOKEN", kDatabricks,
   R"re(\b(dapi[a-f0-9]{32}(?:-[0-9])?)\b)re", 0.95f, 1},
  {v(V::None), "linear-api-key", "Linear API key", "API_KEY", kLinear,
   R"re(\b(lin_api_[A-Za-z0-9]{40})\b)re", 0.97f, 1},
  {v(V::None), "notion-token", "Notion integration token", "TOKEN", kNotion,
   R"re(\b(ntn_[0-9]{11}[A-Za-z0-9]{35})\b)re", 0.97f, 1},
  {v(V::None), "postman-api-key", "Postman API key", "API_KEY", kPostman,
   R"re(\b(PMAK-[a-fA-F0-9]{24}-[a-fA-F0-9]{34})\b)re", 0.97f, 1},
  {v(V::None), "atlassian-api-token", "Atlassian API token", "TOKEN", kAtlassian,
   R"re(\b(ATATT3[A-Za-z0-9_=-]{186}))re", 0.97f, 1},
  {v(V::None), "supabase-token", "Supabase access token", "TOKEN", kSupabase,
   R"re(\b(sbp_[a-f0-9]{40})\b)re", 0.97f, 1},
  {v(V::None), "age-secret-key", "age secret key", "PRIVATE_KEY", kAge,
   R"re(\b(AGE-SECRET-KEY-1[QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L]{58})\b)re", 0.99f, 1},
  {v(V::DigitAndLetter), "facebook-access-token", "Facebook access token", "TOKEN", kFacebook,
   R"re(\b(EAA[A-Za-z0-9][A-Za-z0-9]{100,400})\b)re", 0.9f, 1},
  {v(V::None), "azure-storage-key", "Azure storage account key", "SECRET", kAzureStorage,
   R"re((?i)\bAccountKey=([A-Za-z0-9+/]{86}==))re", 0.97f, 1},
  {v(V::AzureClientSecret), "azure-ad-client-secret", "Azure AD client secret", "SECRET", kAzureAd,
   R"re(([a-zA-Z0-9_~.]{3}[0-9]Q~[a-zA-Z0-9_~.-]{31,34}))re", 0.9f, 1},
  {v(V::Jwt), "jwt", "JSON Web Token", "JWT", kJwt,
   R"re(\b(eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.(?:[A-Za-z0-9_-]{10,}={0,2})?))re", 0.95f, 1},
  {v(V::ConnectionString), "connection-string", "Connection string with password", "CONN_STRING", kScheme,
   R"re((?i)\b((?:postgres(?:ql)?|mysql|mariadb|mongodb(?:\+srv)?|rediss?|amqps?|mssql|sqlserver|clickhouse|snowflake|jdbc:[a-z0-9]+)://[^\s:/@"'\x60]{0,128}:[^\s@/"'\x60]{1,256}@[^\s"'\x60<>]{1,512}))re",
   0.95f, 2},
  {v(V::UrlPassword), "url-password", "Password in URL", "PASSWORD", kScheme,
   R"re((?i)\b(?:https?|ftp|sftp|ssh|git|wss?)://[^\s:/@"'\x60]{1,128}:([^\s@/"'\x60]{3,256})@[A-Za-z0-9.-]+)re",
   0.9f, 2},
  {v(V::HeaderToken), "authorization-header", "Authorization header token", "TOKEN", kAuthorization,
   R"re((?i)\b(?:proxy-)?authorization["'\x60]?[ \t]*[:=][ \t]*["'\x60]?(?:(?:bearer|basic|token|digest|api-token)[ \t]+)?([A-Za-z0-9._~+/=-]{8,}))re",
   0.9f, 2},
  {v(V::HeaderToken), "api-key-header", "API key header", "API_KEY", kApiKeyHeader,
   R"re((?i)\b(?:x-api-key|x-auth-token|api-key|x-goog-api-key|ocp-apim-subscription-key)["'\x60]?[ \t]*[:=][ \t]*["'\x60]?([A-Za-z0-9._~+/=-]{12,}))re",
   0.9f, 2},
  {v(V::CommandLinePassword), "curl-user-password", "Password in curl command", "PASSWORD", kCurl,
   R"re((?i)\bcurl\b(?:\\\r?\n|[^\n]){0,300}?(?:[ \t]|\\\r?\n)(?:-u|--user)(?:[ \t]+|=)["']?[^:\s"'<]{0,64}:["']?([^\s"']{3,128}))re",
   0.85f, 2},
  {v(V::CommandLinePassword), "mysql-password-flag", "Password in mysql command", "PASSWORD", kMysql,
   R"re((?i)\bmysql(?:dump|admin)?\b[^\n]{0,200}?[ \t](?-i:-p)([^\s"'\x60;|&]{3,128}))re", 0.85f, 2},
  {v(V::HeaderToken), "bearer-token", "Bearer token", "TOKEN", kBearer,
   R"re((?i)\bbearer[ \t]+([A-Za-z0-9._~+/-]{20,}=*))re", 0.8f, 4},
  {v(V::GenericSecret), "cli-secret-flag", "Secret command-line flag", "SECRET", kCliFlag,
   R"re((?i)(?:^|[ \t])--((?:db-|admin-|client-|api-)?(?:password|passwd|token|secret|api-key|apikey|auth-token|access-token))(?:=|[ \t]+)["']?([^\s"'\x60;|&<>(){}\[\]\\]{4,200}))re",
   0.75f, 4},
  {v(V::GenericSecret), "generic-secret", "Secret value", "SECRET", kGeneric,
   R"re((?i)\b([a-z0-9_.-]{0,40}?(?:passw(?:or)?d|passphrase|pwd|secret|token|api[_.-]?key|apikey|access[_.-]?key|private[_.-]?key|client[_.-]?secret|auth[_.-]?(?:key|token)|credentials?|session[_.-]?(?:key|secret)|signing[_.-]?key|encryption[_.-]?key|master[_.-]?key|dsn)[a-z0-9_.-]{0,20})\\?["'\x60]?[ \t]*(?:=|:=|:|=>|\?=)[ \t]*\\?["'\x60]?([^\s"'\x60;,<>(){}\[\]\\]{4,200}))re",
   0.75f, 4},
};
// clang-format on
static_assert(std::size(kRules) == 52);

// clang-format off
constexpr RuleWindow kWindows[] = {
    {"connection-string", 1024}, {"url-password", 640},       {"curl-user-password", 560},
    {"mysql-password-flag", 400}, {"generic-secret", 320},    {"cli-secret-flag", 300},
    {"aws-secret-key", 128},      {"authorization-header", 96}, {"api-key-header", 96},
    {"telegram-bot-token", 64},   {"bearer-token", 48},       {"twilio-api-key", 48},
    {"mailchimp-api-key", 16},
};
// clang-format on

constexpr K kK3[] = {"phone", "mobile",  "tel", "cell", "whatsapp",
                     "call",  "contact", "fax", "ফোন",  "মোবাইল"};
constexpr K kK8[] = {"ssn", "social security", "social-security", "ss#", "soc sec", "soc. sec"};
constexpr K kK9[] = {"nid",
                     "national id",
                     "national-id",
                     "nationalid",
                     "national identity",
                     "voter id",
                     "id card",
                     "id no",
                     "id number",
                     "aadhaar",
                     "cnic",
                     "\u099C\u09BE\u09A4\u09C0\u09DF \u09AA\u09B0\u09BF\u099A\u09DF",
                     "এনআইডি",
                     "এন আই ডি"};
constexpr K kK10[] = {"passport", "পাসপোর্ট"};
constexpr K kK11[] = {"dob",           "d.o.b",      "date of birth",
                      "date-of-birth", "birth date", "birthdate",
                      "birthday",      "born",       "জন্ম"};

// clang-format off
constexpr PiiEntry kPii[] = {
  {0, "EMAIL", "email", "Email address",
   R"re([A-Za-z0-9._%+-]{1,64}@(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.){1,8}[A-Za-z]{2,24})re", {}},
  {1, "PHONE", "phone-bd", "Bangladesh mobile number",
   R"re((?:\+?880[ -]?|0)1[3-9][0-9]{2}[ -]?[0-9]{6})re", {}},
  {2, "PHONE", "phone-intl", "Phone number",
   R"re(\+[1-9][0-9]{0,3}(?:[ .-]?(?:\([0-9]{1,4}\)|[0-9]{1,5})){1,6})re", {}},
  {3, "PHONE", "phone-national", "Phone number",
   R"re(\(?[0-9]{3}\)?[ .-]?[0-9]{3}[ .-]?[0-9]{4})re", kK3},
  {4, "CARD", "credit-card", "Payment card number", R"re([0-9][0-9 -]{11,35}[0-9])re", {}},
  {5, "IBAN", "iban", "IBAN", R"re([A-Z]{2}[0-9]{2}[ A-Z0-9]{11,42})re", {}},
  {6, "IP", "ipv4", "IP address", R"re([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})re", {}},
  {7, "IP", "ipv6", "IP address", R"re([0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7})re", {}},
  {8, "NID", "us-ssn", "US Social Security number", R"re([0-9]{3}-[0-9]{2}-[0-9]{4})re", kK8},
  {9, "NID", "national-id", "National ID number", R"re([0-9]{17}|[0-9]{13}|[0-9]{10})re", kK9},
  {10, "NID", "passport", "Passport number", R"re([A-Z0-9]{6,9})re", kK10},
  {11, "DOB", "date-of-birth", "Date of birth",
   R"re([0-9]{1,4}[./-][0-9]{1,2}[./-][0-9]{1,4})re", kK11},
};
// clang-format on

// clang-format off
constexpr CallingCode kCodes[] = {
    {"880", "Bangladesh"}, {"852", "Hong Kong"}, {"886", "Taiwan"}, {"966", "Saudi Arabia"},
    {"971", "United Arab Emirates"}, {"974", "Qatar"}, {"977", "Nepal"}, {"965", "Kuwait"},
    {"968", "Oman"}, {"973", "Bahrain"}, {"960", "Maldives"}, {"975", "Bhutan"},
    {"234", "Nigeria"}, {"254", "Kenya"}, {"353", "Ireland"}, {"351", "Portugal"},
    {"358", "Finland"}, {"380", "Ukraine"}, {"20", "Egypt"}, {"27", "South Africa"},
    {"30", "Greece"}, {"31", "Netherlands"}, {"32", "Belgium"}, {"33", "France"},
    {"34", "Spain"}, {"39", "Italy"}, {"41", "Switzerland"}, {"43", "Austria"},
    {"44", "United Kingdom"}, {"45", "Denmark"}, {"46", "Sweden"}, {"47", "Norway"},
    {"48", "Poland"}, {"49", "Germany"}, {"52", "Mexico"}, {"55", "Brazil"},
    {"60", "Malaysia"}, {"61", "Australia"}, {"62", "Indonesia"}, {"63", "Philippines"},
    {"64", "New Zealand"}, {"65", "Singapore"}, {"66", "Thailand"}, {"81", "Japan"},
    {"82", "South Korea"}, {"84", "Vietnam"}, {"86", "China"}, {"90", "Turkey"},
    {"91", "India"}, {"92", "Pakistan"}, {"93", "Afghanistan"}, {"94", "Sri Lanka"},
    {"95", "Myanmar"}, {"98", "Iran"}, {"1", "US/Canada"}, {"7", "Russia/Kazakhstan"},
};
// clang-format on
static_assert(std::size(kCodes) == 56);

}  // namespace

const std::span<const SecretRule> SECRET_RULES{kRules};
const SecretRule ENTROPY_RULE{
    v(V::EntropyToken),
    "high-entropy-token",
    "High-entropy token",
    "SECRET",
    {},
    R"re((?:^|[^A-Za-z0-9+/_=-])([A-Za-z0-9+/_-]{24,256}={0,2})(?:[^A-Za-z0-9+/_=-]|$))re",
    0.6f,
    5};
const std::span<const RuleWindow> SEARCH_WINDOWS{kWindows};
const std::span<const PiiEntry> PII_PATTERNS{kPii};
const std::span<const CallingCode> CALLING_CODES{kCodes};

const std::string_view PLACEHOLDER_PATTERN = R"re(\{\{ ?[A-Z][A-Z0-9_]*_[1-9][0-9]* ?\}\})re";
const std::string_view SKIP_PATTERN =
    R"re(data:[A-Za-z]+/[A-Za-z0-9.+-]+;base64,[A-Za-z0-9+/=]+|\bsha(?:1|256|384|512)-[A-Za-z0-9+/]{20,}={0,2})re";

std::size_t window_for_rule(std::string_view id) {
  for (const auto& w : kWindows)
    if (w.id == id) return w.window;
  return 0;
}

bool pii_entry_enabled(const DetectorConfig& c, std::uint8_t entry) {
  if (!c.pii) return false;
  switch (entry) {
    case kPiiEmail: return c.emails;
    case kPiiPhoneBd:
    case kPiiPhoneIntl:
    case kPiiPhoneNational: return c.phones;
    case kPiiCard: return c.cards;
    case kPiiIban: return c.ibans;
    case kPiiIpv4:
    case kPiiIpv6: return c.ips;
    default: return c.nationalIds;
  }
}

}  // namespace mirq::detect
