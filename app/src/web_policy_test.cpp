#include "web_policy.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velantrine::app;

constexpr const char* kBase = "http://localhost:52731";

TEST(WebPolicyTest, OnlyTheAppsOwnPagesGetMicrophoneAndCamera) {
    struct Case {
        const char* page;
        PermissionAnswer media;
    };
    const Case cases[] = {
        {"http://localhost:52731/web/", PermissionAnswer::Grant},
        {"http://127.0.0.1:52731/web/#/calls", PermissionAnswer::Grant},
        {"http://localhost:52732/web/", PermissionAnswer::Deny},
        {"https://localhost:52731/web/", PermissionAnswer::Deny},
        {"http://localhost/web/", PermissionAnswer::Deny},
        {"http://localhost.evil.example:52731/", PermissionAnswer::Deny},
        {"http://localhost:52731@evil.example/", PermissionAnswer::Deny},
        {"https://meet.example.com/", PermissionAnswer::Deny},
        {"about:blank", PermissionAnswer::Deny},
        {"", PermissionAnswer::Deny},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(answer_permission(PermissionKind::Media, c.page, kBase), c.media);
        EXPECT_EQ(answer_permission(PermissionKind::Other, c.page, kBase), PermissionAnswer::Default);
    }
}

TEST(WebPolicyTest, NewWindowsOfOtherSitesGoToTheBrowser) {
    struct Case {
        const char* url;
        NewWindowAction action;
    };
    const Case cases[] = {
        {"http://localhost:52731/web/#/docs", NewWindowAction::OpenInApp},
        {"http://127.0.0.1:52731/static/x.png", NewWindowAction::OpenInApp},
        {"about:blank", NewWindowAction::OpenInApp},
        {"", NewWindowAction::OpenInApp},
        {"https://example.com/pay", NewWindowAction::OpenInBrowser},
        {"http://localhost:8080/", NewWindowAction::OpenInBrowser},
        {"file:///etc/passwd", NewWindowAction::Refuse},
        {"javascript:alert(1)", NewWindowAction::Refuse},
        {"data:text/html,hi", NewWindowAction::Refuse},
        {"https:///no-host", NewWindowAction::Refuse},
        {"not a url", NewWindowAction::Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(new_window_action(c.url, kBase), c.action);
    }
}

}  // namespace
