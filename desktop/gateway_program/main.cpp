// mirq-gateway: the local gateway without the desktop application, with an engine of its own built
// from the built-in policy and an empty vault kept in memory only. Standard output gets the URL
// line alone; everything else goes to standard error. Arguments other than --help and --version
// are ignored.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/detect.hpp"
#include "core/policy.hpp"
#include "desktop/engine/engine.hpp"
#include "desktop/gateway/dump_file.hpp"
#include "desktop/gateway/gateway.hpp"
#include "desktop/stores/folders.hpp"
#include "platform/cli.hpp"
#include "platform/process.hpp"

namespace {

mirq::gateway::OwnedSource owned_source() {
  mirq::engine::EngineInit init;
  init.policy = mirq::default_policy();
  init.detector = std::make_shared<const mirq::detect::Detector>(
      mirq::detect::build_detector(init.policy.privacy.detector));
  init.home = mirq::stores::folders::home_dir().value_or("/");
  // No saver: the vault lives as long as the process.
  mirq::gateway::OwnedSource source;
  source.engine = std::make_shared<mirq::engine::Engine>(std::move(init));
  if (const char* dump = std::getenv("MIRQ_GATEWAY_DUMP"); dump != nullptr && *dump != '\0') {
    // A file that is not ours alone is refused once here and the gateway runs without the dump;
    // one that cannot be opened yet is tried again at each request, which reports why.
    const std::string path(dump);
    const mirq::gateway::dump_file::Opened file =
        mirq::gateway::dump_file::open_for_append(path, false);
    if (file.refusal.empty()) {
      source.dump_path = path;
    } else {
      const std::string line = mirq::gateway::dump_file::refusal_line(path, file.refusal);
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
  }
  source.trace = true;
  return source;
}

constexpr std::string_view kUsage =
    "mirq-gateway: Mirq's local gateway on its own, without the desktop application. It masks\n"
    "what Claude Code sends to the model and restores what comes back, with an engine of its own:\n"
    "the built-in policy and a vault kept in memory only.\n"
    "\n"
    "Usage: mirq-gateway\n"
    "It prints its URL on standard output (http://127.0.0.1:PORT/t/TOKEN); point Claude Code at\n"
    "it with ANTHROPIC_BASE_URL set to that URL. It runs until it is stopped.\n"
    "\n"
    "Environment: MIRQ_DATA_DIR or XDG_DATA_HOME (gateway.json: port, token, upstream), HOME,\n"
    "MIRQ_GATEWAY_DUMP (a file of your own that receives each forwarded request, for debugging).\n";

}  // namespace

int main(int argc, char** argv) {
  // Any other argument is ignored.
  const mirq::platform::ProgramOptions cli{"mirq-gateway", kUsage, {}, {}, false};
  if (std::optional<int> code = mirq::platform::answer_cli(cli, argc, argv)) return *code;
  // Vault values live in this process: no core file or another process may read them.
  mirq::platform::keep_memory_private();
  std::signal(SIGPIPE, SIG_IGN);
  // Connections spread over these lanes, an event loop of one thread each: a request's steps stay
  // on one thread, and many streams' values are put back on several cores at once. The first lane
  // also accepts.
  const unsigned lane_count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::unique_ptr<boost::asio::thread_pool> blocking;
  try {
    for (unsigned i = 0; i < lane_count; ++i) {
      loops.push_back(std::make_unique<boost::asio::io_context>(1));
    }
    blocking = std::make_unique<boost::asio::thread_pool>(4);
  } catch (const std::exception& e) {
    const std::string line =
        std::string("mirq-gateway: could not start the runtime: ") + e.what() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  std::vector<boost::asio::any_io_executor> lanes;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy;
  for (const auto& loop : loops) {
    lanes.push_back(loop->get_executor());
    busy.push_back(boost::asio::make_work_guard(*loop));
  }
  boost::asio::co_spawn(
      *loops.front(),
      mirq::gateway::run_gateway(owned_source(), blocking->get_executor(), {}, std::move(lanes)),
      boost::asio::detached);
  std::vector<std::thread> runners;
  try {
    for (std::size_t i = 1; i < loops.size(); ++i) {
      runners.emplace_back([loop = loops[i].get()] { loop->run(); });
    }
  } catch (const std::exception& e) {
    const std::string line =
        std::string("mirq-gateway: could not start the runtime: ") + e.what() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
  }
  loops.front()->run();
  // The gateway never ends by itself; nothing to clean up when it does.
  ::_exit(0);
}
