// Which builds the processor can run, found once for the whole run.
#include "kernels/isa.h"

namespace tonepack::internal {

namespace {

Isa Detect() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Isa::kAvx2;
#endif
  return Isa::kPortable;
}

}  // namespace

Isa MachineIsa() {
  // Initialised once, even when several threads make the first call together.
  static const Isa isa = Detect();
  return isa;
}

std::vector<Isa> RunnableIsas() {
  std::vector<Isa> isas{Isa::kPortable};
  if (MachineIsa() == Isa::kAvx2) isas.push_back(Isa::kAvx2);
  return isas;
}

}  // namespace tonepack::internal
