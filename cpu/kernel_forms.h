// Which form each processor-specific kernel takes: the decoder's fast loop,
// the Adler-32, the horizontal predictor and the sample reductions. Every
// kernel asks here, where it runs, and gets the form as a number; nothing is
// kept between calls. The forms, the features each needs and the build
// option ZEL_FORM are described in docs/decoder.md ("Processor forms").
#pragma once

#include <cstdint>

// The x86-64 forms are compiled only for x86-64 with GCC or Clang (their
// target attributes); every other build has the portable forms alone.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZEL_X86_FORMS 1
#endif

// The forms, narrowest first. A kernel that has no form of a level runs its
// next narrower one there:
//
//   form          fast loop   Adler-32          predictor         reductions
//   FormPortable  baseline    scalar            scalar            scalar
//   FormSse2      -           SSE2              SSE2              SSE2 (16 to 8)
//   FormAvx2      BMI2        AVX2              AVX2              AVX2 (4 to 3)
//   FormAvx512    -           AVX-512 BW+VNNI   AVX-512 BW+VBMI   -
enum KernelFormLevel : int32_t { FormPortable = 0, FormSse2 = 1, FormAvx2 = 2, FormAvx512 = 3 };

enum KernelName : int32_t { KernelFastLoop = 0, KernelAdler32 = 1, KernelPredictor = 2, KernelReduction = 3 };

// The widest form any kernel of this build may take. ZEL_FORM_CAP (the
// CMake option ZEL_FORM) lowers it, so that the tests and the benchmark can
// run a narrower form on a processor that would take a wider one.
#if defined(ZEL_FORM_CAP)
inline constexpr int32_t FormCap = ZEL_FORM_CAP;
static_assert(FormCap >= FormPortable && FormCap <= FormAvx512, "ZEL_FORM_CAP names no form");
#else
inline constexpr int32_t FormCap = FormAvx512;
#endif

// The form `kernel` takes on this processor in this build: the widest one
// that the kernel has, the processor supports and FormCap allows. Inline, so
// that a kernel's call costs the loads of the feature bits it tests
// (__builtin_cpu_supports reads the bits the runtime found at start-up).
inline int32_t kernelForm(int32_t kernel) {
#if defined(ZEL_X86_FORMS)
    bool has512 = false;
    if (kernel == KernelAdler32) {
        has512 = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni");
    } else if (kernel == KernelPredictor) {
        has512 = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
    }
    if (FormCap >= FormAvx512 && has512) return FormAvx512;
    const bool has256 = kernel == KernelFastLoop ? __builtin_cpu_supports("bmi2") : __builtin_cpu_supports("avx2");
    if (FormCap >= FormAvx2 && has256) return FormAvx2;
    // Every x86-64 processor has SSE2; the fast loop has no SSE2 form.
    if (FormCap >= FormSse2 && kernel != KernelFastLoop) return FormSse2;
#else
    (void)kernel;
#endif
    return FormPortable;
}
