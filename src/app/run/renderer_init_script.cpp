/*
 * Holds the two JavaScript texts that let a page describe its own start-up, and hands them out as
 * views. The first installs listeners early and reports each phase as it happens. The second takes
 * one snapshot of a page that has stayed silent. Both send their findings through the same bridge
 * command, so they end up in the same log records.
 */
#include "app/run/renderer_init_script.h"

namespace renderer_diagnostics {

// The bridge's invoke is looked up once, so the bridge script must have run before this one; the
// retry after 100 ms uses the same lookup, and without invoke report() does nothing. Extra payload
// keys overwrite the base fields of the same name. The empty catch on the returned promise
// matters: a failed report would otherwise raise unhandledrejection, whose listener reports again.
// The load report keeps the last 12 resource entries: of 40, the 29th to the 40th.
static constexpr std::string_view INITIALIZATION_SCRIPT = R"js(
;(function () {
  try {
    window.__KELVO_INIT_MARKER__ = 'renderer-startup-diagnostic-v1';
    var internals = window.__KELVO_INTERNALS__;
    var invoke = internals && typeof internals.invoke === 'function' ? internals.invoke : null;
    var text = function (value) { return value === undefined || value === null ? '' : String(value); };
    var base = function () {
      var root = document.getElementById('root');
      return {
        href: text(window.location && window.location.href),
        baseURI: text(document.baseURI),
        readyState: text(document.readyState),
        rootPresent: Boolean(root),
        rootChildCount: root ? root.childElementCount : 0
      };
    };
    var report = function (phase, payload) {
      if (!invoke) return;
      try {
        var data = base();
        var extra = payload || {};
        for (var key in extra) {
          if (Object.prototype.hasOwnProperty.call(extra, key)) data[key] = extra[key];
        }
        var pending = invoke('renderer_startup_diagnostic', { phase: phase, payload: data });
        if (pending && typeof pending.catch === 'function') pending.catch(function () {});
      } catch (ignored) {}
    };
    window.__KELVO_REPORT_STARTUP__ = report;
    report('renderer.initialization_script');
    setTimeout(function () { report('renderer.initialization_retry'); }, 100);
    document.addEventListener('DOMContentLoaded', function () { report('renderer.dom_content_loaded'); },
      { once: true });
    window.addEventListener('load', function () {
      var entries = (window.performance && performance.getEntriesByType) ? performance.getEntriesByType('resource') : [];
      var resources = Array.prototype.slice.call(entries, -12).map(function (entry) {
        return { name: text(entry.name), initiatorType: text(entry.initiatorType), duration: Math.round(entry.duration || 0) };
      });
      report('renderer.window_load', { resources: resources });
    }, { once: true });
    window.addEventListener('error', function (event) {
      report('renderer.window_error', { message: text(event.message), filename: text(event.filename),
        lineno: event.lineno || 0, colno: event.colno || 0 });
    });
    window.addEventListener('unhandledrejection', function (event) {
      var reason = event.reason;
      report('renderer.unhandled_rejection', { message: text((reason && (reason.stack || reason.message)) || reason) });
    });
  } catch (ignored) {}
})();
)js";

// Looks everything up afresh, so it works even where the initialization script never ran; an empty
// initMarker shows that. The old title is read into the payload before it is overwritten. If
// invoke is missing, the new title is the only sign left: with 5 script elements and the marker
// set, it ends in "[diag scripts=5 init=yes]".
static constexpr std::string_view TIMEOUT_PROBE_SCRIPT = R"js(
;(function () {
  var text = function (value) { return value === undefined || value === null ? '' : String(value); };
  var internals = window.__KELVO_INTERNALS__;
  var root = document.getElementById('root');
  var scripts = document.getElementsByTagName ? document.getElementsByTagName('script') : null;
  var payload = {
    href: text(window.location && window.location.href),
    baseURI: text(document.baseURI),
    readyState: text(document.readyState),
    title: text(document.title),
    initMarker: text(window.__KELVO_INIT_MARKER__),
    hasKelvoInternals: Boolean(internals),
    hasInvoke: Boolean(internals && typeof internals.invoke === 'function'),
    scriptCount: scripts ? scripts.length : 0,
    styleSheetCount: document.styleSheets ? document.styleSheets.length : 0,
    bodyChildCount: document.body ? document.body.childElementCount : 0,
    rootPresent: Boolean(root),
    rootChildCount: root ? root.childElementCount : 0
  };
  if (payload.hasInvoke) {
    try {
      var pending = internals.invoke('renderer_startup_diagnostic',
        { phase: 'renderer.native_timeout_direct_probe', payload: payload });
      if (pending && typeof pending.catch === 'function') pending.catch(function () {});
    } catch (ignored) {}
  }
  document.title = 'Kelvo [diag scripts=' + payload.scriptCount + ' init=' + (payload.initMarker ? 'yes' : 'no') + ']';
})();
)js";

// The view points at a constant with static storage, so it stays valid for the life of the
// process.
std::string_view renderer_initialization_script()
{
    return INITIALIZATION_SCRIPT;
}

std::string_view renderer_timeout_probe_script()
{
    return TIMEOUT_PROBE_SCRIPT;
}

} // namespace renderer_diagnostics
