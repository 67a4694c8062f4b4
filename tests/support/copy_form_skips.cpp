// Linked into the test programs over a copy of the kernels kept to one form
// (ZEL_FORM_CAP): every test is skipped, with the reason, when this
// processor lacks that form of one of the kernels the program tests
// (ZEL_TEST_KERNELS, a list of KernelName values). Without it the tests would
// run a narrower form again and say nothing.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "form_skips.h"

#if !defined(ZEL_FORM_CAP) || !defined(ZEL_TEST_KERNELS)
#error "a copy of the kernels is built with ZEL_FORM_CAP and names its kernels in ZEL_TEST_KERNELS"
#endif

namespace zeltest {
namespace {

// Why the tests cannot run this build's forms here, or "".
std::string formsNotRun() {
    std::string why;
    for (const int32_t kernel : {ZEL_TEST_KERNELS}) {
        const std::string reason = formNotRun(kernel, formAtCap(kernel));
        if (!reason.empty()) why += (why.empty() ? "" : "; ") + reason;
    }
    return why;
}

// Marks each test skipped as it starts, before its fixture is made, so that
// neither runs.
struct SkipEveryTest : testing::EmptyTestEventListener {
    explicit SkipEveryTest(std::string reason) : why(std::move(reason)) {}
    void OnTestStart(const testing::TestInfo&) override { GTEST_SKIP() << why; }
    std::string why;
};

const bool listening = [] {
    std::string why = formsNotRun();
    if (!why.empty()) testing::UnitTest::GetInstance()->listeners().Append(new SkipEveryTest(std::move(why)));
    return true;
}();

}  // namespace
}  // namespace zeltest
