// Threads: claim() runs on the main thread before anything else starts. The first instance's
// Server answers on a thread of its own ("mirq-handover") and calls the request handler there;
// the handler must only post its work on. The destructor stops and joins that thread.
//
// One Mirq per vault and per runtime folder: the first launch takes an exclusive lock on
// {data}/vault.lock (beside vault.bin, whatever the environment says about the runtime folder)
// and one on {runtime}/mirq-app.lock, answers on {runtime}/mirq-app.sock (mode 0600, peers of the
// same user only) and writes that socket's path into vault.lock. A later launch sends its command
// line and working folder to the socket vault.lock names (or to the one in its own runtime
// folder) as one JSON line and ends once it hears "ok".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirq::shell::handover {

inline constexpr std::string_view kVaultLockName = "vault.lock";
inline constexpr std::string_view kLockName = "mirq-app.lock";
inline constexpr std::string_view kSocketName = "mirq-app.sock";
inline constexpr std::string_view kNoAnswer =
    "Mirq is already running but did not answer; try again.";
// How long a later launch waits for the running one, and how long the running one waits for a
// request after a connection opened.
inline constexpr std::chrono::milliseconds kWait{2000};
// How long a later launch keeps trying while the holder answers on no socket: it is still
// binding one, or it is quitting and writes its last changes before it lets the locks go.
inline constexpr std::chrono::milliseconds kQuitWait{10000};
inline constexpr std::size_t kMaxRequest = 1u << 20;

struct Request {
  std::vector<std::string> argv;
  std::string cwd;
  bool operator==(const Request&) const = default;
};

// {"argv":[…],"cwd":"…"}, without a line feed. Texts that are not UTF-8 are sent with their bad
// bytes replaced.
std::string encode(const Request& request);
// The request of one line, or none when it is not such an object.
std::optional<Request> decode(std::string_view line);

class Server;

struct Claim {
  enum class Outcome {
    first,        // this process holds the lock; `server` is ready to serve
    handed_over,  // the running instance answered "ok"
    no_answer,    // it did not answer within the wait
    failed,       // no lock could be taken; `error` says why
  };
  Outcome outcome = Outcome::failed;
  std::unique_ptr<Server> server;
  std::string error;
};

// Takes the locks in `data_dir` and `runtime_dir` (both existing folders), or hands `request`
// over to the process that holds one and waits up to `wait` for its answer. While the holder
// answers on no socket, tries the locks again for up to `quit_wait`.
Claim claim(const std::string& data_dir, const std::string& runtime_dir, const Request& request,
            std::chrono::milliseconds wait = kWait,
            std::chrono::milliseconds quit_wait = kQuitWait);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts answering: each request of a peer of this user is answered "ok" and handed to
  // `on_request` on the server's thread. A peer that says nothing within kWait, sends more than
  // kMaxRequest bytes or something that is not a request is closed unanswered. Once.
  void serve(std::function<void(Request)> on_request);
  // At quit: answers no more and removes the socket, but keeps the locks until destroyed, so a
  // later launch waits for the last changes to be written instead of loading the vault before.
  void stop_serving();

 private:
  friend Claim claim(const std::string&, const std::string&, const Request&,
                     std::chrono::milliseconds, std::chrono::milliseconds);
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mirq::shell::handover
