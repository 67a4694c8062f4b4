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
//   FormSse2      -           SSE2              SSE2              SSE2 (16 to 8 bits)
//   FormAvx2      BMI2        AVX2              AVX2              AVX2
//   FormAvx512    -           AVX-512 BW+VNNI   AVX-512 BW+VBMI   AVX-512 BW+VBMI
enum KernelFormLevel : int32_t { FormPortable = 0, FormSse2 = 1, FormAvx2 = 2, FormAvx512 = 3 };

enum KernelName : int32_t { KernelFastLoop = 0, KernelAdler32 = 1, KernelPredictor = 2, KernelReduction = 3 };

// Each kernel's forms by what they use, for the code of that kernel: a
// level's name says the widest of them, not what each kernel runs there.
enum FastLoopForm : int32_t { FastLoopBaseline = FormPortable, FastLoopBmi2 = FormAvx2 };
enum Adler32Form : int32_t {
    Adler32Scalar = FormPortable,
    Adler32Sse2 = FormSse2,
    Adler32Avx2 = FormAvx2,
    Adler32Avx512Vnni = FormAvx512
};
enum PredictorForm : int32_t {
    PredictorScalar = FormPortable,
    PredictorSse2 = FormSse2,
    PredictorAvx2 = FormAvx2,
    PredictorAvx512Vbmi = FormAvx512
};
enum ReductionForm : int32_t {
    ReductionScalar = FormPortable,
    ReductionSse2 = FormSse2,
    ReductionAvx2 = FormAvx2,
    ReductionAvx512Vbmi = FormAvx512
};

// The widest form any kernel of this build may take. ZEL_FORM_CAP (the
// CMake option ZEL_FORM) lowers it, so that the tests and the benchmark can
// run a narrower form on a processor that would take a wider one.
#if defined(ZEL_FORM_CAP)
inline constexpr int32_t FormCap = ZEL_FORM_CAP;
static_assert(FormCap >= FormPortable && FormCap <= FormAvx512, "ZEL_FORM_CAP names no form");
#else
inline constexpr int32_t FormCap = FormAvx512;
#endif

// The processor features the forms need, as bits.
enum ProcessorFeature : uint32_t {
    FeatureSse2 = 1u << 0,  // every x86-64 processor
    FeatureAvx2 = 1u << 1,
    FeatureBmi2 = 1u << 2,
    FeatureAvx512Bw = 1u << 3,
    FeatureAvx512Vnni = 1u << 4,
    FeatureAvx512Vbmi = 1u << 5,
};

// What each form of each kernel needs of the processor, by kernel and form;
// NoSuchForm where the kernel has no form of that level (it runs its next
// narrower one there).
inline constexpr uint32_t NoSuchForm = ~0u;
inline constexpr uint32_t FormNeeds[4][4] = {
    // FormPortable, FormSse2, FormAvx2, FormAvx512
    {0, NoSuchForm, FeatureBmi2, NoSuchForm},  // the fast loop: its body compiled with BMI2 (no AVX2 in it)
    {0, FeatureSse2, FeatureAvx2, FeatureAvx512Bw | FeatureAvx512Vnni},  // the Adler-32
    {0, FeatureSse2, FeatureAvx2, FeatureAvx512Bw | FeatureAvx512Vbmi},  // the predictor
    {0, FeatureSse2, FeatureAvx2, FeatureAvx512Bw | FeatureAvx512Vbmi},  // the reductions
};

// The form `kernel` takes on a processor with `features` in a build whose
// widest form is `cap`: the widest one that the kernel has, the features
// allow and the cap allows. A pure function of its arguments, so that every
// processor and every cap can be put to it, not only this one. With no
// features (a build without the x86-64 forms) every kernel takes
// FormPortable.
constexpr int32_t kernelFormFor(int32_t kernel, uint32_t features, int32_t cap) {
    for (int32_t form = cap < FormAvx512 ? cap : FormAvx512; form > FormPortable; --form) {
        const uint32_t needs = FormNeeds[kernel][form];
        if (needs != NoSuchForm && (features & needs) == needs) return form;
    }
    return FormPortable;
}

// The features any form of `kernel` needs: the only ones worth reading for it.
constexpr uint32_t kernelFeatures(int32_t kernel) {
    uint32_t all = 0;
    for (const uint32_t needs : FormNeeds[kernel]) all |= needs != NoSuchForm ? needs : 0;
    return all;
}

// Those of the features in `wanted` that the processor this runs on has; 0
// in a build without the x86-64 forms. Inline, and with `wanted` a constant
// where kernelForm calls it, so that a kernel's call costs the loads of the
// bits it tests (__builtin_cpu_supports reads the bits the runtime found at
// start-up); nothing is kept here.
inline uint32_t processorFeatures(uint32_t wanted) {
    uint32_t features = 0;
#if defined(ZEL_X86_FORMS)
    features |= wanted & FeatureSse2;  // every x86-64 processor has it
    if ((wanted & FeatureAvx2) != 0 && __builtin_cpu_supports("avx2")) features |= FeatureAvx2;
    if ((wanted & FeatureBmi2) != 0 && __builtin_cpu_supports("bmi2")) features |= FeatureBmi2;
    if ((wanted & FeatureAvx512Bw) != 0 && __builtin_cpu_supports("avx512bw")) features |= FeatureAvx512Bw;
    if ((wanted & FeatureAvx512Vnni) != 0 && __builtin_cpu_supports("avx512vnni")) features |= FeatureAvx512Vnni;
    if ((wanted & FeatureAvx512Vbmi) != 0 && __builtin_cpu_supports("avx512vbmi")) features |= FeatureAvx512Vbmi;
#else
    (void)wanted;
#endif
    return features;
}

// The form `kernel` takes on this processor in this build.
inline int32_t kernelForm(int32_t kernel) {
    return kernelFormFor(kernel, processorFeatures(kernelFeatures(kernel)), FormCap);
}
