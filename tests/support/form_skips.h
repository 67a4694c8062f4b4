// Which form of a kernel a test can run in this build on this processor, and
// the reason to give (with GTEST_SKIP) when it cannot. Inline: the answers
// depend on the form limit the including program is built with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_forms.h"

namespace zeltest {

// ZEL_FORM's value for each form.
inline constexpr const char* FormOptionNames[4] = {"portable", "sse2", "avx2", "avx512"};

// Each kernel's name, its forms' names (nullptr where it has no form of that
// level) and the processor features each form needs.
struct KernelFormNames {
    const char* kernel;
    const char* forms[4];
    const char* needs[4];
};

inline constexpr KernelFormNames KernelForms[4] = {
    {"the fast loop", {"baseline", nullptr, "BMI2", nullptr}, {"", "", "BMI2", ""}},
    {"the Adler-32", {"scalar", "SSE2", "AVX2", "AVX-512"}, {"", "SSE2", "AVX2", "AVX-512 BW and VNNI"}},
    {"the predictor", {"scalar", "SSE2", "AVX2", "AVX-512"}, {"", "SSE2", "AVX2", "AVX-512 BW and VBMI"}},
    {"the reductions", {"scalar", "SSE2", "AVX2", "AVX-512"}, {"", "SSE2", "AVX2", "AVX-512 BW and VBMI"}},
};

// The form of `kernel` this build takes where the processor has everything:
// the widest the kernel has up to FormCap.
inline int32_t formAtCap(int32_t kernel) {
    int32_t form = FormCap;
    while (form > FormPortable && KernelForms[kernel].forms[form] == nullptr) --form;
    return form;
}

// The forms a test program walks: every form the build compiles (on x86-64
// all, elsewhere the portable ones), or in a build kept to one
// (ZEL_FORM_CAP: the copies of the kernels for each form), that one alone.
inline std::vector<int32_t> testedForms(int32_t kernel) {
#if defined(ZEL_FORM_CAP)
    return {formAtCap(kernel)};
#elif defined(ZEL_X86_FORMS)
    (void)kernel;
    return {FormPortable, FormSse2, FormAvx2, FormAvx512};
#else
    (void)kernel;
    return {FormPortable};
#endif
}

// "" when `form` of `kernel` runs here (kernelForm gives it or a wider form),
// else why not.
inline std::string formNotRun(int32_t kernel, int32_t form) {
    const KernelFormNames& k = KernelForms[kernel];
    if (k.forms[form] == nullptr) return std::string(k.kernel) + " has no " + FormOptionNames[form] + " form";
    const std::string what = std::string("the ") + k.forms[form] + " form of " + k.kernel;
    if (form > FormCap) return what + ": this build keeps to the " + FormOptionNames[FormCap] + " forms (ZEL_FORM)";
    const int32_t taken = kernelForm(kernel);
    if (taken >= form) return "";
#if defined(ZEL_X86_FORMS)
    return what + " needs " + k.needs[form] + ", which this processor lacks (it takes the " + k.forms[taken] + " form)";
#else
    return what + " is built for x86-64 only";
#endif
}

}  // namespace zeltest
