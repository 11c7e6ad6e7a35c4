#include "core/forms.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vault.hpp"

namespace {

using namespace mirq;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string store(vault::Vault& v, std::string_view value,
                  vault::Category category = vault::Category::secret) {
  return *vault::assign_placeholder(v, value, "KIND", "Label", category, std::nullopt, "setup", 1);
}

std::string masked(const vault::Vault& v, std::string_view text) {
  std::optional<forms::FormMaskResult> r = forms::mask_forms(v, text);
  return r ? r->text : std::string(text);
}

TEST(ValueForms, OrderAndWhatIsLeftOut) {
  // "é" makes every form differ; reversal keeps the character whole.
  EXPECT_THAT(forms::value_forms("Q7x?T2m>Vb9K~pL4\xC3\xA9", true),
              ElementsAre("UTd4P1QybT5WYjlLfnBMNMOp", "5137783f54326d3e5662394b7e704c34c3a9",
                          "5137783F54326D3E5662394B7E704C34C3A9", "Q7x%3FT2m%3EVb9K~pL4%C3%A9",
                          "\xC3\xA9"
                          "4Lp~K9bV>m2T?x7Q"));
  // Padded and URL-safe forms, when they differ; no percent form for a value it keeps as it is.
  EXPECT_THAT(
      forms::value_forms("sk_live_?>?", false),
      ElementsAre("c2tfbGl2ZV8/Pj8=", "c2tfbGl2ZV8/Pj8", "c2tfbGl2ZV8_Pj8=", "c2tfbGl2ZV8_Pj8",
                  "736b5f6c6976655f3f3e3f", "736B5F6C6976655F3F3E3F", "sk_live_%3F%3E%3F"));
  EXPECT_THAT(forms::value_forms("abcdef", true),
              ElementsAre("YWJjZGVm", "616263646566", "fedcba"));
  EXPECT_THAT(forms::value_forms("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true), IsEmpty());
  EXPECT_THAT(forms::value_forms("abccba", true), ElementsAre("YWJjY2Jh", "616263636261"));
}

TEST(MaskForms, FollowsTheVaultAsItChanges) {
  vault::Vault v;
  const std::string first = store(v, "abcdef12");
  EXPECT_EQ(masked(v, "x YWJjZGVmMTI= 21fedcba y"), "x {{" + first + "}} {{" + first + "}} y");
  // A value added after a search is found by the next one.
  const std::string second = store(v, "zyxw9876");
  EXPECT_EQ(masked(v, "6789wxyz"), "{{" + second + "}}");
  // Entries removed: their forms no longer count.
  v.entries.clear();
  vault::discard_caches(v);
  EXPECT_FALSE(forms::mask_forms(v, "6789wxyz"));
}

// Commands print long encodings in lines; the breaks inside go with the form they cut.
TEST(MaskForms, EncodedFormsAcrossLineBreaks) {
  vault::Vault v;
  const std::string p = "{{" + store(v, "abcdef12") + "}}";
  const struct {
    std::string_view text;
    std::string want;
  } cases[] = {
      {"a\nYWJjZGVm\nMTI=\nb", "a\n" + p + "\nb"},
      {"YWJj\r\nZGVmMTI=\r\n6162636465663132", p + "\r\n" + p},
      {"\n\n616263\n\n6465663132", "\n\n" + p},
      {"21fed\ncba 21fedcba", "21fed\ncba " + p},  // a reversal stays on its line
  };
  for (const auto& c : cases) EXPECT_EQ(masked(v, c.text), c.want) << c.text;
}

TEST(MaskForms, PlaceholdersAndStoredValuesComeFirst) {
  vault::Vault v;
  const std::string key = store(v, "1_YEK_IPA");
  EXPECT_EQ(masked(v, "{{API_KEY_1}} and API_KEY_1"), "{{API_KEY_1}} and {{" + key + "}}");
  // A form that is itself a stored value is left to that value's own placeholder.
  store(v, "abcdef12");
  store(v, "21fedcba");
  EXPECT_FALSE(forms::mask_forms(v, "21fedcba abcdef12"));
}

TEST(MaskForms, WordsReversedOnlyForSecrets) {
  vault::Vault v;
  const std::string term = store(v, "reward", vault::Category::custom);
  store(v, "Jane Roe", vault::Category::pii);
  const std::string secret = store(v, "stressed");
  EXPECT_EQ(masked(v, "a drawer, eoR enaJ, desserts, cmV3YXJk"),
            "a drawer, eoR enaJ, {{" + secret + "}}, {{" + term + "}}");
}

}  // namespace
