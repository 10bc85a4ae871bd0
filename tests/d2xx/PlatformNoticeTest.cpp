// The notice route: standard error by default, byte for byte, or the
// program's own handler instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kt47/platform/Platform.h"

namespace {

struct Collected {
    std::vector<std::string> texts;
};

// The text is copied into a string, so the collected entries do not depend on the pointer after
// the call.
void Collect(const char* text, void* context) { static_cast<Collected*>(context)->texts.emplace_back(text); }

class NoticeTest : public ::testing::Test {
protected:
    // An installed handler outlasts the test body while its Collected context does not, so it is
    // taken out after each test, failed ones included.
    void TearDown() override { platform::SetNoticeHandler(nullptr, nullptr); }
};

// Passed through a printf format, the doubled percent sign would come out as one and the
// comparison would fail.
const char kTwoLines[] = "kt47: first line, 100%% as given.\nkt47: second line\n";

TEST_F(NoticeTest, WithoutAHandlerGoesToStandardErrorUnchanged) {
    testing::internal::CaptureStderr();
    platform::Notice(kTwoLines);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kTwoLines);
}

TEST_F(NoticeTest, AnInstalledHandlerGetsTheTextWithItsContextAndStandardErrorNothing) {
    Collected collected;
    platform::SetNoticeHandler(Collect, &collected);
    testing::internal::CaptureStderr();
    platform::Notice(kTwoLines);
    platform::Notice("kt47: again\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(collected.texts, (std::vector<std::string>{kTwoLines, "kt47: again\n"}));
}

TEST_F(NoticeTest, ANullHandlerBringsBackStandardError) {
    Collected collected;
    platform::SetNoticeHandler(Collect, &collected);
    // The context is still non-null here: the null handler alone must restore standard error.
    platform::SetNoticeHandler(nullptr, &collected);
    testing::internal::CaptureStderr();
    platform::Notice("kt47: back\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kt47: back\n");
    EXPECT_TRUE(collected.texts.empty());
}

}  // namespace
