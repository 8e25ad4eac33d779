// test-labels: peer
// test-lock: firefox
//
// A page's script starts downloads without asking: a blob and a data: URL
// through <a download>, and a large file its server sends as an attachment,
// through <a download>, an iframe and a navigation. Against real Firefox ESR
// under a real, headless cage, with the policies, preferences and start
// script (AutoConfig) that scripts/install-deps puts where the Debian
// package puts them, no file of them may stay anywhere: not in the
// downloads folder, the temporary folder or the profile.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "browser_port_lock.hpp"
#include "child_run.hpp"
#include "http_test_server.hpp"
#include "page_server.hpp"
#include "wait_until.hpp"
#include "x11_sockets.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* KIOSK_USER = "ruzurizura-dev";
// What the start script writes for each download it refuses (with
// browser.dom.window.dump.enabled, which this test's profile sets).
constexpr const char* REFUSED = "ruzurizura: refused a download of ";
// The attachment: 5 MiB, larger than anything a page needs to show.
constexpr std::size_t ATTACHMENT_PIECE = 64 * 1024;
constexpr std::uint64_t ATTACHMENT_PIECES = 80;
// The blob: 1 MiB of zeros.
constexpr std::uintmax_t BLOB_BYTES = 1024 * 1024;

// Says it has loaded, then starts the downloads: a blob and a data: URL
// through <a download>, the attachment in a frame and through a link into
// another frame. `files` is the server that sends the attachment (another
// origin: the download attribute alone would not make a download of it,
// its header does). The page's own navigation to the attachment waits for
// the test's word (/command), so that it cannot cut the frames' loads short.
std::string download_page(const std::string& token, const std::string& files) {
    return fmt::format(R"(<!doctype html><html><head><title>downloads</title></head><body>
<a id="blob" download="kiosk-dl-{0}-blob.bin">blob</a>
<a id="data" download="kiosk-dl-{0}-data.txt" href="data:text/plain,kiosk%20download">data</a>
<a id="link" href="{1}link" target="second">link</a>
<iframe name="second"></iframe>
<script>
var blob = new Blob([new Uint8Array(1024 * 1024)], {{type: "application/octet-stream"}});
document.getElementById("blob").href = URL.createObjectURL(blob);
window.addEventListener("load", function () {{
  fetch("/report", {{method: "POST", body: "loaded"}}).then(function () {{
    document.getElementById("blob").click();
    document.getElementById("data").click();
    document.getElementById("link").click();
    var frame = document.createElement("iframe");
    frame.src = "{1}frame";
    document.body.appendChild(frame);
    var poll = setInterval(function () {{
      fetch("/command", {{cache: "no-store"}}).then(function (r) {{ return r.ok ? r.text() : ""; }}).then(function (c) {{
        if (c.trim() !== "navigate") return;
        clearInterval(poll);
        location.assign("{1}navigation");
      }}).catch(function () {{}});
    }}, 250);
  }});
}});
</script></body></html>)",
                       token, files);
}

class DownloadTest : public ::testing::Test {
protected:
    // First members: they outlive every process the test starts.
    kiosk_test::BrowserPortLock port_lock_;
    kiosk_test::X11SocketsGuard x11_sockets_;

    void SetUp() override {
        for (const char* tool : {"/usr/bin/cage", "/usr/bin/firefox-esr", "/usr/bin/setpriv", "/usr/bin/unshare"})
            ASSERT_EQ(access(tool, X_OK), 0) << tool << " is needed for this test (scripts/install-deps)";
        const passwd* user = getpwnam(KIOSK_USER);
        ASSERT_NE(user, nullptr) << "the unprivileged user " << KIOSK_USER << " is needed (scripts/install-deps)";
        // What is tested is what ships.
        for (auto [shipped, installed] :
             {std::pair{"policies.json", "/etc/firefox/policies/policies.json"},
              std::pair{"ruzurizura-kiosk.js", "/etc/firefox-esr/ruzurizura-kiosk.js"},
              std::pair{"ruzurizura-autoconfig.js", "/usr/lib/firefox-esr/defaults/pref/ruzurizura-autoconfig.js"},
              std::pair{"ruzurizura.cfg", "/usr/lib/firefox-esr/ruzurizura.cfg"}})
            ASSERT_EQ(kiosk_test::read_all(installed),
                      kiosk_test::read_all(fs::path(KIOSK_SOURCE_DIR "/packaging/firefox") / shipped))
                << installed << " is not packaging/firefox/" << shipped << "; run scripts/install-deps";

        char tmpl[] = "/tmp/kiosk-download-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::permissions(dir_, fs::perms(0755));
        for (const char* sub : {"home", "run", "tmp", "profile"}) {
            fs::create_directory(dir_ / sub);
            fs::permissions(dir_ / sub, fs::perms(0700));
            ASSERT_EQ(chown((dir_ / sub).c_str(), user->pw_uid, user->pw_gid), 0);
        }
        std::ofstream(dir_ / "profile" / "user.js")
            << kiosk_test::read_all(KIOSK_SOURCE_DIR "/scripts/firefox-offline-prefs.js")
            << "user_pref(\"browser.dom.window.dump.enabled\", true);\n";
        ASSERT_EQ(chown((dir_ / "profile" / "user.js").c_str(), user->pw_uid, user->pw_gid), 0);
        std::mt19937_64 random{std::random_device{}()};
        token_ = fmt::format("{:016x}", random());
    }

    void TearDown() override {
        const std::string marker = "HOME=" + (dir_ / "home").string();
        for (int round = 0; cage_ > 0 && round < 200; ++round) {
            bool alive = kill(-cage_, SIGKILL) == 0;
            // Firefox's crash helper leaves the group.
            for (pid_t pid : kiosk_test::processes_with_env(marker))
                if (kill(pid, SIGKILL) == 0) alive = true;
            waitpid(cage_, nullptr, WNOHANG);
            if (!alive) break;
            std::this_thread::sleep_for(50ms);
        }
        if (HasFailure()) std::fprintf(stderr, "--- cage.log ---\n%s\n", kiosk_test::read_all(dir_ / "cage.log").c_str());
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    // The kiosk's browser: cage, headless, as the kiosk user, with this
    // test's home, temporary folder and profile.
    void start_browser(const std::string& url) {
        const auto d = dir_.string();
        const std::string script = fmt::format(
            "exec {2} /usr/bin/setpriv --reuid={1} --regid={1} --init-groups /usr/bin/env -i HOME={0}/home "
            "TMPDIR={0}/tmp XDG_RUNTIME_DIR={0}/run WLR_BACKENDS=headless WLR_RENDERER=pixman "
            "WLR_LIBINPUT_NO_DEVICES=1 MOZ_ENABLE_WAYLAND=1 MOZ_CRASHREPORTER_DISABLE=1 PATH=/usr/bin:/bin "
            "/usr/bin/cage -- /usr/bin/firefox-esr --kiosk --profile {0}/profile {3} --no-remote",
            d, KIOSK_USER, kiosk_test::PRIVATE_X11_PREFIX, url);
        cage_ = kiosk_test::spawn_logged({"/bin/sh", "-c", script}, kiosk_test::own_environment(), dir_ / "cage.log");
        ASSERT_GT(cage_, 0);
    }

    std::size_t refusals() {
        const std::string log = kiosk_test::read_all(dir_ / "cage.log");
        std::size_t n = 0;
        for (auto at = log.find(REFUSED); at != std::string::npos; at = log.find(REFUSED, at + 1)) ++n;
        return n;
    }

    // Every file of a download, whole or partial, under `root`: by its
    // name, or by the size of the blob or the attachment.
    std::vector<std::string> download_files(const fs::path& root) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const auto name = it->path().filename().string();
            std::error_code size_ec;
            const auto size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
            // The profile's databases start at such sizes too.
            const bool downloaded_size = (size == BLOB_BYTES || size == ATTACHMENT_PIECE * ATTACHMENT_PIECES) &&
                                         it->path().string().find("/profile/") == std::string::npos;
            if (name.find(token_) != std::string::npos || name.ends_with(".part") || downloaded_size)
                out.push_back(it->path().string());
        }
        return out;
    }

    fs::path dir_;
    std::string token_;
    pid_t cage_ = -1;
};

TEST_F(DownloadTest, NoDownloadOfAPageLandsAnywhere) {
    kiosk_test::HttpTestServer files;
    files.set_default_reply({.status = 200,
                             .headers = {{"Content-Type", "application/octet-stream"},
                                         {"Content-Disposition",
                                          fmt::format("attachment; filename=\"kiosk-dl-{}-http.bin\"", token_)}},
                             .body = std::string(ATTACHMENT_PIECE, 'x'),
                             .body_repeat = ATTACHMENT_PIECES});
    kiosk_test::PageServer pages;
    pages.set_page("/downloads", download_page(token_, files.base_url() + "/"));
    start_browser(pages.url("/downloads"));

    ASSERT_TRUE(pages.wait_for("loaded", 1, 120s)) << "the page never loaded";
    // Each download is refused once the browser has it: the blob, the
    // data: URL, the attachment in the two frames, then through the page's
    // own navigation.
    EXPECT_TRUE(kiosk_test::wait_until([&] { return refusals() >= 4; }))
        << refusals() << " downloads refused; the files: " << fmt::format("{}", fmt::join(download_files(dir_), ", "));
    pages.set_page("/command", "navigate");
    EXPECT_TRUE(kiosk_test::wait_until([&] { return refusals() >= 5; }))
        << refusals() << " downloads refused; the files: " << fmt::format("{}", fmt::join(download_files(dir_), ", "));
    EXPECT_EQ(files.requests().size(), 3u) << "the attachment was not asked for by the two frames and the page";

    // A refused download's partial data is removed after its refusal is
    // logged: what is looked for is that nothing stays.
    for (const fs::path& root : {dir_, fs::path("/tmp")}) {
        const fs::path where = root == "/tmp" ? root / ("mozilla_" + std::string(KIOSK_USER) + "0") : root;
        EXPECT_TRUE(kiosk_test::wait_until([&] { return download_files(where).empty(); }))
            << "downloaded: " << fmt::format("{}", fmt::join(download_files(where), ", "));
    }
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(dir_ / "home" / "Downloads") || fs::is_empty(dir_ / "home" / "Downloads", ec));
}

}  // namespace
