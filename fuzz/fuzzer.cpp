// The libFuzzer entry point of one target, chosen at build time by
// KYM_FUZZ_RUN (one of the run_* functions of targets.h).
#include <cstdio>
#include <cstdlib>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = kym::fuzz::KYM_FUZZ_RUN(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
