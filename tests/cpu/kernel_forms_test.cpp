// The form each kernel takes, put to the processors and build caps this
// machine is not: a table of feature sets and caps, and the four forms each
// must give. The choice is a pure function of the kernel, the features and
// the cap (kernelFormFor), so the table needs no such processor.

#include <gtest/gtest.h>

#include <string>

#include "kernel_forms.h"

namespace {

constexpr uint32_t Sse2 = FeatureSse2;
constexpr uint32_t Haswell = FeatureSse2 | FeatureAvx2 | FeatureBmi2;
constexpr uint32_t SkylakeX = Haswell | FeatureAvx512Bw;  // AVX-512 BW, neither VNNI nor VBMI
constexpr uint32_t CascadeLake = SkylakeX | FeatureAvx512Vnni;
constexpr uint32_t CannonLake = SkylakeX | FeatureAvx512Vbmi;
constexpr uint32_t Zen5 = SkylakeX | FeatureAvx512Vnni | FeatureAvx512Vbmi;

struct FormCase {
    const char* processor;
    uint32_t features;
    int32_t cap;
    int32_t forms[4];  // by KernelName: fast loop, Adler-32, predictor, reductions
};

constexpr int32_t P = FormPortable, S = FormSse2, A = FormAvx2, X = FormAvx512;

const FormCase cases[] = {
    // No x86-64 forms compiled (aarch64): no features, whatever the cap.
    {"no x86-64 features", 0, X, {P, P, P, P}},
    {"no x86-64 features, cap portable", 0, P, {P, P, P, P}},
    // SSE2 alone (qemu64): the fast loop has no SSE2 form.
    {"SSE2 alone", Sse2, X, {P, S, S, S}},
    // AVX2 without BMI2: the BMI2 body of the fast loop would be an illegal
    // instruction; the other kernels take their AVX2 forms.
    {"AVX2 without BMI2", Sse2 | FeatureAvx2, X, {P, A, A, A}},
    {"BMI2 without AVX2", Sse2 | FeatureBmi2, X, {A, S, S, S}},
    {"Haswell", Haswell, X, {A, A, A, A}},
    // AVX-512 forms need more than BW: VNNI for the Adler-32, VBMI for the
    // predictor and the reductions.
    {"AVX-512 BW alone", SkylakeX, X, {A, A, A, A}},
    {"AVX-512 BW and VNNI", CascadeLake, X, {A, X, A, A}},
    {"AVX-512 BW and VBMI", CannonLake, X, {A, A, X, X}},
    {"AVX-512 VNNI and VBMI without BW", Haswell | FeatureAvx512Vnni | FeatureAvx512Vbmi, X, {A, A, A, A}},
    {"everything", Zen5, X, {A, X, X, X}},
    // A build kept to a form (ZEL_FORM) takes that form, not a narrower one,
    // where the processor has more.
    {"everything, cap AVX2", Zen5, A, {A, A, A, A}},
    {"everything, cap SSE2", Zen5, S, {P, S, S, S}},
    {"everything, cap portable", Zen5, P, {P, P, P, P}},
    {"AVX2 without BMI2, cap AVX2", Sse2 | FeatureAvx2, A, {P, A, A, A}},
    {"SSE2 alone, cap AVX2", Sse2, A, {P, S, S, S}},
};

TEST(KernelForms, FeatureSetsAndCapsToForms) {
    const char* kernels[4] = {"fast loop", "Adler-32", "predictor", "reductions"};
    for (const FormCase& c : cases) {
        for (int32_t kernel = KernelFastLoop; kernel <= KernelReduction; ++kernel) {
            EXPECT_EQ(kernelFormFor(kernel, c.features, c.cap), c.forms[kernel])
                << c.processor << ": " << kernels[kernel];
        }
    }
}

// Every feature set of the six bits and every cap: a form is never wider
// than the cap, and never one whose features the set lacks.
TEST(KernelForms, NoFormWithoutItsFeatures) {
    for (uint32_t features = 0; features < 64; ++features) {
        for (int32_t cap = FormPortable; cap <= FormAvx512; ++cap) {
            for (int32_t kernel = KernelFastLoop; kernel <= KernelReduction; ++kernel) {
                const int32_t form = kernelFormFor(kernel, features, cap);
                SCOPED_TRACE("features " + std::to_string(features) + ", cap " + std::to_string(cap) + ", kernel " +
                             std::to_string(kernel));
                EXPECT_LE(form, cap);
                ASSERT_NE(FormNeeds[kernel][form], NoSuchForm);
                EXPECT_EQ(features & FormNeeds[kernel][form], FormNeeds[kernel][form]);
                EXPECT_EQ(kernelFeatures(kernel) & FormNeeds[kernel][form], FormNeeds[kernel][form]);
            }
        }
    }
}

}  // namespace
