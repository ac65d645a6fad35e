// A library's memcpy moves a secret through the CPU's vector registers,
// which keep it after the copy. The next time code saves those registers to
// memory, the secret goes along: the dynamic linker's lazy binding, on the
// first call of a library function, saves every vector register on the
// stack (_dl_runtime_resolve_xsave), below the stack pointer, where no wipe
// of ours reaches. Clearing the registers right after such a copy leaves
// nothing to save.
#pragma once

namespace quillet {

// Zeroes every vector register this CPU has: xmm0-15 (SSE), their ymm
// halves (AVX), and zmm0-31 (AVX-512). Call it right after a library copied
// a secret, before any other call.
void clear_vector_registers() noexcept;

}  // namespace quillet
