// The release service for the self-updater's tests, on the fake HTTP service: the release resolver on HTTP and
// the update metadata documents on HTTPS (the service's own CA file, which KELVO_HTTP_CA_FILE names). Requests are
// recorded with their arrival time, headers and Range header ("range", null without one); a test queues replies
// per route (statuses, delays, raw bodies) with the usual script command. A route without a scripted reply gets
// the default release below, so a window test needs no scripting:
//   GET /api/v1/releases/kelvo-app/meta-info   a decision for the asked flavor: version 2.0.0, update available,
//                                              valid for an hour, metaUrl on this service's HTTPS side
//   GET /kelvo-app/desktop/v3/FLAVOR/update-meta-win.json
//                                              the matching document: releaseVersion 2.0.0 with release notes
//
// As a program: node fake_release_service.mjs --https  (the commands of fake_http_service.mjs)
import { runFakeServiceProgram } from "./fake_http_service.mjs";

export const RESOLVER_PATH = "/api/v1/releases/kelvo-app/meta-info";
export const DEFAULT_NOTES = "Faster start-up and a new Updates panel.";

export function defaultDecision(flavor, httpsPort) {
  return {
    schemaVersion: "1",
    decisionId: "decision-1",
    releaseId: "release-2.0.0",
    channel: "stable",
    version: "2.0.0",
    flavor,
    platform: "windows",
    arch: "x86_64",
    updateAvailable: true,
    mandatory: false,
    metaUrl: `https://127.0.0.1:${httpsPort}/kelvo-app/desktop/v3/${flavor}/update-meta-win.json`,
    expiresAt: new Date(Date.now() + 3600 * 1000).toISOString(),
  };
}

export function defaultMetadata() {
  return {
    releaseVersion: "2.0.0",
    buildVersion: 200,
    notes: DEFAULT_NOTES,
    publishedAt: "2026-01-02T03:04:05Z",
    artifacts: [{ fileName: "kelvo-setup-2.0.0.exe", size: 1024 }],
  };
}

let service = null;

export const releaseServiceOptions = {
  handler: (req, recorded) => {
    recorded.range = req.headers.range ?? null;
    return undefined;
  },
  fallback: (recorded) => {
    if (recorded.method !== "GET") return undefined;
    if (recorded.path === RESOLVER_PATH) {
      const flavor = new URL(recorded.target, "http://x").searchParams.get("flavor") ?? "personal";
      return { bodyJson: defaultDecision(flavor, service?.httpsPort) };
    }
    if (/^\/kelvo-app\/desktop\/v3\/[a-z]+\/update-meta-win\.json$/.test(recorded.path)) {
      return { bodyJson: defaultMetadata() };
    }
    return undefined;
  },
};

if (import.meta.url === `file://${process.argv[1]}`) {
  service = await runFakeServiceProgram(releaseServiceOptions);
}
