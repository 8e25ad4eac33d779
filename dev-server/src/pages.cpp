/*
 * Builds the HTML of the two pages a browser gets, as strings with their CSS and script inside.
 * The kiosk page is a template filled in with a checked name, and its script posts what the
 * browser shows to /kiosk/report. The control page is fixed text that polls /dev/state and fills
 * its tables from the JSON; its forms post changes back. Reports thus travel from the kiosk page
 * through the server's state to the control page, so the JSON keys in both scripts have to agree.
 */
#include "pages.hpp"

#include <algorithm>
#include <cctype>

namespace dev_server {

// Checks the name before building anything, since it goes into the HTML as it stands. route()
// passes the rest of the path still percent-encoded, so "..%2Fetc" is refused for its '.' and '%',
// and nullopt becomes a 404. The empty check is needed on its own: all_of is true for an empty
// range, so "/kiosk/" would otherwise give a page without a name.
std::optional<std::string> kiosk_page(std::string_view name) {
    // Only plain words reach the HTML, so nothing needs escaping.
    const bool plain = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        // isalnum needs a value that fits an unsigned char, hence the parameter type: a byte such
        // as 0xC3 in a signed char would be negative. Accepting '<', '&' or '@' here would break
        // the code below, which neither escapes the name nor expects a placeholder in it.
        return std::isalnum(c) || c == '-' || c == '_';
    });
    if (!plain) return std::nullopt;
    // The raw string ends at the first closing parenthesis followed by a double quote, so the page
    // must not contain that pair. The script posts to a path without a host, so reports go back to
    // whichever address served the page. A DomChange that sets the banner's class to "alert" turns
    // it red through the CSS and also fires the MutationObserver, which posts the new attributes.
    // A failed post is swallowed and the page stays up.
    std::string page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>kiosk: @NAME@</title>
<style>
 body { font-family: sans-serif; margin: 0; display: flex; flex-direction: column; align-items: center;
        justify-content: center; height: 100vh; background: #f4f1ea; }
 #banner { font-size: 6vw; padding: 0.5em 1em; border-radius: 0.3em; background: #2d6a4f; color: white; }
 #banner.alert { background: #c1121f; }
 #banner.quiet { background: #6c757d; }
 p { color: #555; }
</style></head>
<body>
<h1 id="banner" class="normal">@NAME@</h1>
<p>Sample kiosk page served by the development management server.</p>
<script>
// Tells the server what the browser shows, so a person (or a test) can see
// that the kiosk really displays this page and every attribute change.
const banner = document.getElementById('banner');
function report() {
  const attributes = {};
  for (const a of banner.attributes) attributes[a.name] = a.value;
  fetch('/kiosk/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({url: location.href, title: document.title, elements: {banner: attributes}})})
    .catch(() => {});
}
new MutationObserver(report).observe(banner, {attributes: true});
if (document.readyState === 'complete') report(); else window.addEventListener('load', report);
</script>
</body></html>
)";
    // For "welcome" the title becomes "kiosk: welcome" and the heading "welcome". The 6 is the
    // length of the placeholder and must change with it. Searching from the start each time still
    // ends, because a checked name holds no '@' and so cannot bring in a new placeholder.
    for (std::size_t at; (at = page.find("@NAME@")) != std::string::npos;) page.replace(at, 6, name);
    return page;
}

// The text is the same on each call; what changes comes from refresh(), which runs at load, every
// 2000 ms and after each post, so an applied change shows without waiting for the timer. In the
// device form the command "keep" is left out of the update, "none" is sent as null, and "3"
// becomes command 3 with command_once true, while "0" is sent with command_once false.
std::string control_page() {
    // COMMANDS and MODES are indexed by the numbers in the state, so their order must match the
    // option values: command 3 is shown as Reboot. refresh() finds a device's row by its index,
    // which works because fill() adds rows in the same Object.entries order. The report and input
    // tables take the last ten entries and reverse them, newest first.
    return R"(<!doctype html>
<html><head><meta charset="utf-8"><title>ruzurizura development server</title>
<style>
 body { font-family: sans-serif; margin: 1.5em; }
 table { border-collapse: collapse; margin-bottom: 1em; }
 td, th { border: 1px solid #ccc; padding: 0.3em 0.6em; text-align: left; vertical-align: top; }
 code, pre { font-size: 0.85em; }
 pre { margin: 0; white-space: pre-wrap; max-width: 40em; }
 form { margin: 0.6em 0; }
 fieldset { margin-bottom: 1em; }
 #message { color: #a00; }
</style></head>
<body>
<h1>ruzurizura development server</h1>
<p id="message"></p>
<h2>Devices</h2>
<table><thead><tr><th>device</th><th>URL to show</th><th>command</th><th>authorized</th><th>security mode</th>
<th>last report</th><th>time (UTC)</th><th>reports</th><th>health</th><th>screenshot</th></tr></thead><tbody id="devices"></tbody></table>

<fieldset><legend>Device settings</legend>
<form id="device-form">
 device <input name="id" required size="20">
 URL <input name="display_url" size="50" placeholder="unchanged when empty">
 command <select name="command">
  <option value="keep">unchanged</option><option value="none">none</option>
  <option value="0">UrlChange (standing)</option><option value="1">Restart (once)</option>
  <option value="2">Shutdown (once)</option><option value="3">Reboot (once)</option></select>
 authorized <select name="authorized"><option value="keep">unchanged</option><option>true</option><option>false</option></select>
 security mode <select name="security_mode"><option value="keep">unchanged</option>
  <option value="0">MacAddress</option><option value="1">SignedCert</option><option value="2">Tpm</option></select>
 <button>apply</button>
</form></fieldset>

<fieldset><legend>Input mappings</legend>
<table><thead><tr><th>source</th><th>id</th><th>action</th></tr></thead><tbody id="mappings"></tbody></table>
<form id="mapping-form">
 source <select name="source"><option value="0">NFC card</option><option value="1">Stream Deck key</option></select>
 id <input name="id" required size="16">
 action <select name="kind"><option value="UrlChange">UrlChange</option><option value="DomChange">DomChange</option>
  <option value="none">remove</option></select>
 URL / element id <input name="a" size="30"> attribute <input name="b" size="10"> value <input name="c" size="10">
 <button>set</button>
</form></fieldset>

<h2>What the kiosk page reports</h2>
<table><thead><tr><th>time (UTC)</th><th>URL</th><th>banner attributes</th></tr></thead><tbody id="pages"></tbody></table>
<h2>Input events received</h2>
<table><thead><tr><th>time (UTC)</th><th>request</th></tr></thead><tbody id="inputs"></tbody></table>

<script>
// Everything shown comes from devices and browsers, so it goes in through
// textContent only.
const COMMANDS = ['UrlChange', 'Restart', 'Shutdown', 'Reboot'];
const MODES = ['MacAddress', 'SignedCert', 'Tpm'];
function cell(row, text, pre) {
  const td = row.insertCell();
  const el = pre ? document.createElement('pre') : td;
  el.textContent = text;
  if (pre) td.appendChild(el);
}
function fill(id, rows, columns) {
  const body = document.getElementById(id);
  body.replaceChildren();
  for (const r of rows) { const row = body.insertRow(); columns(r).forEach(([t, pre]) => cell(row, t, pre)); }
}
// One picture element per device, loaded again only when a newer picture
// has arrived, so that the table's refresh does not reload them all.
const pictures = new Map();
function screenshot(id, d) {
  let p = pictures.get(id);
  if (!p) { p = {img: document.createElement('img'), time: ''}; p.img.style.maxWidth = '24em'; pictures.set(id, p); }
  if (p.time !== d.screenshot_time) {
    p.time = d.screenshot_time;
    p.img.src = '/dev/screenshots/' + encodeURIComponent(id) + '.png?at=' + encodeURIComponent(d.screenshot_time);
    p.img.title = d.screenshot_time + ', ' + d.screenshot_bytes + ' bytes';
  }
  return p.img;
}
async function refresh() {
  try {
    const s = await (await fetch('/dev/state')).json();
    fill('devices', Object.entries(s.devices), ([id, d]) => [[id], [d.display_url],
      [d.command === null ? 'none' : COMMANDS[d.command] + (d.command_once ? ' (once)' : '')],
      [String(d.authorized)], [MODES[d.security_mode]], [d.last_report ? JSON.stringify(d.last_report, null, 1) : '', true],
      [d.last_report_time], [String(d.reports)],
      [d.health_report ? (d.health_stale ? 'STALE: ' : '') + d.health_time + ' ' + JSON.stringify(d.health_report, null, 1)
                       : (d.health ? 'asked for' : 'off'), true],
      [d.screenshot_time ? '' : (d.screenshot ? 'asked for' : 'off')]]);
    Object.entries(s.devices).forEach(([id, d], i) => {
      if (d.screenshot_time) document.getElementById('devices').rows[i].lastChild.appendChild(screenshot(id, d));
    });
    fill('mappings', s.mappings, m => [[m.source === 0 ? 'NFC card' : 'Stream Deck key'], [m.id], [JSON.stringify(m.action), true]]);
    fill('pages', s.page_reports.slice(-10).reverse(), p => [[p.time], [p.report.url || ''],
      [JSON.stringify((p.report.elements || {}).banner || {}), true]]);
    fill('inputs', s.input_requests.slice(-10).reverse(), i => [[i.time], [JSON.stringify(i.body), true]]);
  } catch (e) { document.getElementById('message').textContent = 'cannot reach the server: ' + e; }
}
async function post(path, body) {
  const r = await fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  document.getElementById('message').textContent = r.ok ? '' : await r.text();
  refresh();
}
document.getElementById('device-form').addEventListener('submit', e => {
  e.preventDefault();
  const f = new FormData(e.target), u = {};
  if (f.get('display_url')) u.display_url = f.get('display_url');
  const c = f.get('command');
  if (c === 'none') u.command = null;
  else if (c !== 'keep') { u.command = Number(c); u.command_once = c !== '0'; }
  if (f.get('authorized') !== 'keep') u.authorized = f.get('authorized') === 'true';
  if (f.get('security_mode') !== 'keep') u.security_mode = Number(f.get('security_mode'));
  if (f.get('screenshot') !== 'keep') u.screenshot = f.get('screenshot') === 'true';
  post('/dev/devices/' + encodeURIComponent(f.get('id')), u);
});
document.getElementById('mapping-form').addEventListener('submit', e => {
  e.preventDefault();
  const f = new FormData(e.target), kind = f.get('kind');
  let action = null;
  if (kind === 'UrlChange') action = {UrlChange: f.get('a')};
  if (kind === 'DomChange') action = {DomChange: {dom_element_id: f.get('a'), dom_attribute: f.get('b'), dom_new_value: f.get('c')}};
  post('/dev/mappings', {source: Number(f.get('source')), id: f.get('id'), action});
});
refresh();
setInterval(refresh, 2000);
</script>
</body></html>
)";
}

}  // namespace dev_server
