// The notice route, shared by every backend: one handler for the process.
#include "kt47/platform/Platform.h"

#include <cstdio>

namespace platform {

namespace {

void ToStandardError(const char* text, void*) { std::fputs(text, stderr); }

NoticeHandler noticeHandler = ToStandardError;
void* noticeContext = nullptr;

}  // namespace

void Notice(const char* text) { noticeHandler(text, noticeContext); }

void SetNoticeHandler(NoticeHandler handler, void* context) {
    noticeHandler = handler != nullptr ? handler : ToStandardError;
    noticeContext = handler != nullptr ? context : nullptr;
}

}  // namespace platform
