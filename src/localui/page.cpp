/*
 * Provides the local interface's pairing page as one constant string, with its styles and script
 * inline and no linked stylesheets or scripts. The page shows one of three sections, loading,
 * pairing or failed, by toggling a hidden class on each. On load, and from either of its two
 * buttons, it asks the daemon for a new pairing code. It shows the returned QR image, pairing
 * string and host name, then polls the code's status until the daemon reports it claimed. A copy
 * button puts the pairing string on the clipboard.
 */
#include "localui/page.h"

namespace localui {
namespace {

// The raw-string delimiter HTML lets the page contain )" freely. The script's start clears any
// pending poll and sets current to null before its request, and every poll callback returns when
// its code is no longer current, so replies for an older code are dropped. A reply that is missing
// or has an error field shows the failed section with that error, or "Unexpected reply". Status is
// fetched every 2 seconds, and 3 seconds after a failed request or unreadable JSON. Polling stops
// only when claimed is exactly true with no error, which turns the status green and hides the
// regenerate link.
constexpr std::string_view kPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvane</title>
<style>
  * { box-sizing: border-box; }
  html, body { margin: 0; padding: 0; }
  body {
    background: #0a0a0a; color: #e6e6e6; min-height: 100vh;
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
    display: flex; align-items: center; justify-content: center; padding: 24px;
  }
  .card {
    width: 100%; max-width: 420px; margin: 0 auto; background: #141414;
    border: 1px solid #262626; border-radius: 14px; padding: 28px 28px 22px; text-align: center;
  }
  .brand {
    display: flex; align-items: center; justify-content: center; gap: 9px; margin-bottom: 22px;
    color: #bdbdbd; font-size: 13px; font-weight: 600; letter-spacing: 0.22em; text-transform: uppercase;
  }
  .brand svg { display: block; }
  h1 { font-size: 20px; font-weight: 600; margin: 0 0 10px; color: #fafafa; }
  .lead { font-size: 14px; line-height: 1.5; color: #a3a3a3; margin: 0 0 16px; }
  .lead strong { color: #e6e6e6; }
  .host {
    display: inline-flex; align-items: center; gap: 7px; margin: 0 0 16px; padding: 5px 11px;
    border-radius: 999px; background: rgba(76, 139, 245, 0.12); color: #4c8bf5; font-size: 13px;
  }
  .qr { display: inline-block; background: #fff; border-radius: 12px; padding: 10px; margin-bottom: 16px; }
  .qr img { display: block; width: 200px; height: 200px; image-rendering: pixelated; }
  .pair {
    display: flex; align-items: stretch; gap: 8px; background: #0d0d0d; border: 1px solid #262626;
    border-radius: 8px; padding: 6px 6px 6px 10px; margin-bottom: 16px; text-align: left;
  }
  .pair code {
    flex: 1; min-width: 0; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;
    font-size: 12px; line-height: 1.45; color: #d4d4d4; word-break: break-all; align-self: center;
  }
  button { font: inherit; cursor: pointer; }
  .copy {
    flex: none; background: #4c8bf5; color: #fff; border: 0; border-radius: 6px; padding: 6px 12px; font-size: 13px;
  }
  .copy:hover { background: #5d97f7; }
  .status {
    display: flex; align-items: center; justify-content: center; gap: 8px; font-size: 14px; color: #a3a3a3;
    margin-bottom: 12px;
  }
  .dot { width: 8px; height: 8px; border-radius: 50%; background: #4c8bf5; animation: pulse 1.4s ease-in-out infinite; }
  .status.ok { color: #4caf50; }
  .status.ok .dot { background: #4caf50; animation: none; }
  @keyframes pulse { 0%, 100% { opacity: 1; transform: scale(1); } 50% { opacity: 0.3; transform: scale(0.75); } }
  .link { background: none; border: 0; color: #4c8bf5; font-size: 13px; padding: 4px; }
  .link:hover { text-decoration: underline; }
  .error { color: #f55; font-size: 14px; line-height: 1.5; margin: 6px 0 18px; word-break: break-word; }
  .primary { background: #4c8bf5; color: #fff; border: 0; border-radius: 8px; padding: 9px 18px; font-size: 14px; }
  .spinner {
    width: 28px; height: 28px; margin: 10px auto 14px; border-radius: 50%;
    border: 3px solid #2a2a2a; border-top-color: #4c8bf5; animation: spin 0.8s linear infinite;
  }
  @keyframes spin { to { transform: rotate(360deg); } }
  .muted { color: #8a8a8a; font-size: 14px; margin-bottom: 8px; }
  .hidden { display: none !important; }
</style>
</head>
<body>
<main class="card">
  <div class="brand">
    <svg width="18" height="18" viewBox="0 0 18 18" aria-hidden="true">
      <path d="M9 1.5 L16.5 9 L9 16.5 L1.5 9 Z" fill="none" stroke="#4c8bf5" stroke-width="1.6" stroke-linejoin="round"/>
      <circle cx="9" cy="9" r="2.2" fill="#4c8bf5"/>
    </svg>
    <span>quorvane</span>
  </div>

  <section id="loading">
    <div class="spinner"></div>
    <div class="muted">Generating pairing code&hellip;</div>
  </section>

  <section id="pairing" class="hidden">
    <h1>Pair New Client</h1>
    <p class="lead">Scan this code from the <strong>Quorvane</strong> app on your phone,<br>or paste the string below.</p>
    <div id="host" class="host hidden">
      <svg width="14" height="14" viewBox="0 0 16 16" aria-hidden="true">
        <rect x="1.5" y="2.5" width="13" height="9" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.4"/>
        <path d="M5.5 14h5M8 11.5V14" stroke="currentColor" stroke-width="1.4" stroke-linecap="round"/>
      </svg>
      <span id="hostName"></span>
    </div>
    <div><div class="qr"><img id="qr" alt="Pairing QR code" width="200" height="200"></div></div>
    <div class="pair">
      <code id="pairString"></code>
      <button id="copy" class="copy" type="button">Copy</button>
    </div>
    <div id="status" class="status"><span class="dot"></span><span id="statusText">Waiting for client&hellip;</span></div>
    <button id="regen" class="link" type="button">Generate new code</button>
  </section>

  <section id="failed" class="hidden">
    <h1>Pair New Client</h1>
    <div id="errorText" class="error"></div>
    <button id="retry" class="primary" type="button">Try again</button>
  </section>
</main>
<script>
(function () {
  "use strict";
  var $ = function (id) { return document.getElementById(id); };
  var pollTimer = null;
  var current = null;

  function show(id) {
    ["loading", "pairing", "failed"].forEach(function (v) { $(v).classList.toggle("hidden", v !== id); });
  }

  function fail(message) {
    $("errorText").textContent = message;
    show("failed");
  }

  function stopPolling() {
    if (pollTimer) { clearTimeout(pollTimer); pollTimer = null; }
  }

  function poll(code) {
    if (code !== current) return;
    fetch("/api/pair/status?code=" + encodeURIComponent(code))
      .then(function (r) { return r.json(); })
      .then(function (data) {
        if (code !== current) return;
        if (data && data.claimed === true && !data.error) {
          $("status").classList.add("ok");
          $("statusText").textContent = "Paired successfully!";
          $("regen").classList.add("hidden");
          return;
        }
        pollTimer = setTimeout(function () { poll(code); }, 2000);
      })
      .catch(function () {
        if (code !== current) return;
        pollTimer = setTimeout(function () { poll(code); }, 3000);
      });
  }

  function start() {
    stopPolling();
    current = null;
    show("loading");
    fetch("/api/pair/start", { method: "POST" })
      .then(function (r) { return r.json(); })
      .then(function (data) {
        if (!data || data.error) { fail(data && data.error ? data.error : "Unexpected reply"); return; }
        $("hostName").textContent = data.hostName || "";
        $("host").classList.toggle("hidden", !data.hostName);
        $("qr").src = data.qr;
        $("pairString").textContent = data.pairString;
        $("status").classList.remove("ok");
        $("statusText").textContent = "Waiting for client\u2026";
        $("regen").classList.remove("hidden");
        show("pairing");
        current = data.code;
        poll(data.code);
      })
      .catch(function (err) { fail(err && err.message ? err.message : String(err)); });
  }

  $("copy").addEventListener("click", function () {
    var text = $("pairString").textContent;
    var done = function () {
      $("copy").textContent = "Copied!";
      setTimeout(function () { $("copy").textContent = "Copy"; }, 2000);
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(done, function () {});
    } else {
      var ta = document.createElement("textarea");
      ta.value = text;
      document.body.appendChild(ta);
      ta.select();
      try { document.execCommand("copy"); done(); } catch (e) {}
      document.body.removeChild(ta);
    }
  });
  $("regen").addEventListener("click", start);
  $("retry").addEventListener("click", start);
  start();
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// Returns a view of the constant, so nothing is copied and the view stays valid for the whole
// program. On the page it serves, the copy button prefers navigator.clipboard.writeText and
// otherwise selects a temporary textarea and calls execCommand("copy"). Either way a successful
// copy shows "Copied!" for 2 seconds, while a refused copy leaves the label as it was.
std::string_view PairingPageHTML() { return kPage; }

}  // namespace localui
