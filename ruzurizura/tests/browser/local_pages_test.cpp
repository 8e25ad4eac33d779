// The kiosk's own pages: which file: URLs lead into the content folder, as
// written and with every link resolved, and which lead anywhere else.
#include "browser/local_pages.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_folder.hpp"

namespace ruzurizura {
namespace {

namespace fs = std::filesystem;

class LocalPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(content_ / "sub");
        fs::create_directory(content_ / "dir");
        for (const fs::path& file : {content_ / "page.html", content_ / "sub" / "b.html", content_ / "a b.html",
                                     content_ / "ü.html", state_ / "secret.html"})
            std::ofstream(file) << "<p>x</p>";
        fs::create_symlink("../secret.html", content_ / "out.html");
        fs::create_symlink(state_, content_ / "up");
        fs::create_symlink("page.html", content_ / "in.html");
        fs::create_symlink("missing.html", content_ / "dangling.html");
        // A state folder reached through a link, as StateDirectory= may be.
        fs::create_symlink(state_, state_.string() + "-link");
    }

    // The state folder and its link side by side in the test's own folder.
    const kiosk_test::TempFolder folder_{"kiosk-local-pages-test"};
    const fs::path state_ = folder_ / "state";
    const fs::path content_ = state_ / "content";
};

TEST_F(LocalPagesTest, OnlyFilesInsideTheContentFolderAreLocalPages) {
    const std::string in = "file://" + content_.string();
    const std::string state = "file://" + state_.string();
    struct Case {
        std::string url;
        bool local;
    } cases[] = {
        {in + "/page.html", true},
        {"FILE://" + content_.string() + "/page.html", true},
        {in + "/sub/b.html", true},
        {in + "/a%20b.html", true},
        {in + "/%C3%BC.html", true},
        {in + "/page.html?x=1#top", true},
        {in + "/in.html", true},  // a link that stays inside
        {in + "//page.html", true},
        {in + "/", false},  // the folder itself
        {in, false},
        {in + "/dir", false},
        {in + "/missing.html", false},
        {in + "/dangling.html", false},
        {in + "/out.html", false},       // a link that leads out
        {in + "/up/secret.html", false},  // through a linked folder
        {in + "/../secret.html", false},
        {in + "/sub/../page.html", false},
        {in + "/./page.html", false},
        {in + "/%2e%2e/secret.html", false},
        {in + "/%2E%2e/secret.html", false},
        {in + "/.%2e/secret.html", false},
        {in + "/sub%2f..%2f..%2fsecret.html", false},
        {in + "/sub%2F../page.html", false},
        {in + "/sub%5c..%5c..%5csecret.html", false},
        {in + "/page.html%00", false},
        {in + "/page%2", false},
        {in + "/page%zz.html", false},
        {in + "\\..\\secret.html", false},
        {in + "/sub\\..\\page.html", false},
        {in + "/pa\tge.html", false},
        {" " + in + "/page.html", false},
        {in + "/page.html\n", false},
        {state + "/secret.html", false},
        {state + "/content-other/page.html", false},
        {"file://evil" + content_.string() + "/page.html", false},
        {"file://localhost" + content_.string() + "/page.html", false},
        {"file:" + content_.string() + "/page.html", false},
        {"file:/" + content_.string() + "/page.html", false},
        {"http://127.0.0.1" + content_.string() + "/page.html", false},
        {"javascript:" + in + "/page.html", false},
        {"file:///var/lib/ruzurizura/content/../x", false},
        {"file:///var/lib/ruzurizura/content/%2e%2e/x", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_page(c.url, content_), c.local) << c.url;

    // The folder as the daemon was given it, through a link: the URL must be
    // written with that folder, and the files' real paths lie in its real
    // path.
    const fs::path linked = fs::path(state_.string() + "-link") / "content";
    EXPECT_TRUE(is_local_page("file://" + linked.string() + "/page.html", linked));
    EXPECT_FALSE(is_local_page("file://" + linked.string() + "/out.html", linked));
    EXPECT_FALSE(is_local_page(in + "/page.html", linked)) << "not inside the folder as written";

    EXPECT_FALSE(is_local_page(in + "/page.html", fs::path())) << "no folder, no local page";
    EXPECT_FALSE(is_local_page(in + "/page.html", fs::path("content"))) << "a relative folder";
}

TEST_F(LocalPagesTest, ThePageUrlOfAFileLeadsBackToIt) {
    for (const fs::path& file : {content_ / "page.html", content_ / "a b.html", content_ / "ü.html"}) {
        const std::string url = local_page_url(file);
        EXPECT_TRUE(is_local_page(url, content_)) << url;
        EXPECT_EQ(url.find_first_of(" \xc3"), std::string::npos) << url;
    }
    EXPECT_EQ(local_page_url("/var/lib/ruzurizura/content/setup.html"),
              "file:///var/lib/ruzurizura/content/setup.html");
    EXPECT_EQ(local_page_url("/a b/%#?.html"), "file:///a%20b/%25%23%3F.html");

    EXPECT_EQ(content_folder(nullptr), fs::path("/var/lib/ruzurizura/content"));
    EXPECT_EQ(content_folder("/srv/kiosk:/other"), fs::path("/srv/kiosk/content"));
}

}  // namespace
}  // namespace ruzurizura
