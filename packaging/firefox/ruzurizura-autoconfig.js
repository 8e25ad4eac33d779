// Has Firefox run ruzurizura.cfg (in its own folder, /usr/lib/firefox-esr/)
// at every start, with the rights of the browser itself: the part of the
// kiosk lockdown that no policy or preference reaches (key chords,
// downloads).
pref("general.config.filename", "ruzurizura.cfg");
pref("general.config.obscure_value", 0);
pref("general.config.sandbox_enabled", false);
