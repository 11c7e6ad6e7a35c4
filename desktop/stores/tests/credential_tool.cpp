// Sets one named secret in the keyring through the credential module, for black-box tests that
// give mirq-testhost its chat API keys: credential_tool NAME VALUE (an empty VALUE deletes it).
#include <cstdio>

#include "desktop/stores/credstore.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: credential_tool NAME VALUE\n");
    return 2;
  }
  auto& store = mirq::stores::credstore::system_store();
  if (auto error = mirq::stores::credstore::credential_set(store, argv[1], argv[2])) {
    std::fprintf(stderr, "credential_tool: %s\n", error->c_str());
    return 1;
  }
  return 0;
}
