// Preferences of the kiosk browser. Debian's firefox-esr reads every file in
// /etc/firefox-esr/ as default preferences for all profiles; the policies in
// /etc/firefox/policies/policies.json lock down the rest. Remote debugging
// (WebDriver BiDi, which the daemon drives) stays as the command line asks.

// The service may end the browser at any moment (restart, new daemon): no
// "restore session" page, no crash prompts on the next start.
pref("browser.sessionstore.resume_from_crash", false);
pref("browser.sessionstore.max_resumed_crashes", 0);
pref("browser.startup.page", 0);
pref("browser.crashReports.unsubmittedCheck.enabled", false);
pref("browser.crashReports.unsubmittedCheck.autoSubmit2", false);
// Nor, after a few starts that ended early, the offer of troubleshoot mode
// (the policies disallow it, this keeps the browser from counting).
pref("toolkit.startup.max_resumed_crashes", -1);

// No welcome, what's-new or tour pages in front of the assigned page.
pref("browser.aboutwelcome.enabled", false);
pref("browser.startup.homepage_override.mstone", "ignore");
pref("startup.homepage_welcome_url", "");
pref("startup.homepage_welcome_url.additional", "");

// No dialogs that wait for a person: quit and close-tab confirmations,
// translation offers, the "open with" dialog for downloads.
pref("browser.warnOnQuit", false);
pref("browser.tabs.warnOnClose", false);
pref("browser.translations.automaticallyPopup", false);
pref("browser.download.always_ask_before_handling_new_types", false);

// Touch screens: no history navigation by swiping, no accidental zoom.
pref("browser.gesture.swipe.left", "");
pref("browser.gesture.swipe.right", "");
pref("browser.gesture.pinch.in", "");
pref("browser.gesture.pinch.out", "");
