// zvt-fakerelay: the test relay as a program, on 127.0.0.1 only, until interrupted.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "testing/fakerelay/fake_relay.hpp"

int main(int argc, char** argv) {
  zvt::testing::FakeRelayOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-port" && i + 1 < argc) {
      opts.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (a == "-tls") {
      opts.tls = true;
    } else if (a == "-pin-secret" && i + 1 < argc) {
      opts.pin_secret = argv[++i];
    } else {
      std::cerr << "usage: zvt-fakerelay [-port N] [-tls] [-pin-secret S]\n";
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto relay = zvt::testing::FakeRelay::Start(opts);
  if (!relay) {
    std::cerr << relay.error().message() << "\n";
    return 1;
  }
  std::cout << "fake relay listening on " << (*relay)->url() << std::endl;
  if (opts.tls) std::cout << (*relay)->ca_pem() << std::flush;
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
