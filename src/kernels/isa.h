// The one way the library picks between the builds of its vector kernels.
// Every kernel that has a build for a wider instruction set has a portable
// build too, and gives exactly its results; which one runs is decided once,
// from what the processor supports, for the whole run.
//
// Each kernel lives beside the stage that runs it: its body written once in
// a *_body.h, compiled portably in one source and for AVX2 in an *_avx2.cpp.
// The analysis bank's are in analysis/, the packers' in coding/, the
// encoding loop's in encoder/. This folder holds the choice of build and
// the comparison's kernel, whose stage is the library's comparison call.
#pragma once

#include <vector>

namespace tonepack::internal {

enum class Isa { kPortable, kAvx2 };

// The widest instruction set this processor runs that the kernels have
// builds for; found at the first call.
Isa MachineIsa();

// Every instruction set this processor runs, narrowest first: what a test
// holds each build to the plain reference on.
std::vector<Isa> RunnableIsas();

// The build of a kernel for isa.
template <class Kernel>
Kernel BuildFor(Isa isa, Kernel portable, Kernel avx2) {
  return isa == Isa::kAvx2 ? avx2 : portable;
}

}  // namespace tonepack::internal

// A kernel's AVX2 build: the portable body, compiled for AVX2 where the
// compiler can (it then inlines the body there). Never called unless
// MachineIsa() says the processor runs it.
#if defined(__x86_64__) || defined(__i386__)
#define TONEPACK_AVX2_BUILD [[gnu::target("avx2")]]
#else
#define TONEPACK_AVX2_BUILD
#endif
