// The release service for the self-updater's tests, on the fake HTTP service: the release resolver on HTTP and
// the update metadata documents on HTTPS (the service's own CA file, which KELVO_HTTP_CA_FILE names). Requests are
// recorded with their arrival time, headers and Range header ("range", null without one); a test queues replies
// per route (statuses, delays, raw bodies) with the usual script command. A route without a scripted reply gets
// the default release below, so a window test needs no scripting:
//   GET /api/v1/releases/kelvo-app/meta-info   a decision for the asked flavor: version 2.0.0, update available,
//                                              valid for an hour, metaUrl on this service's HTTPS side
//   GET /kelvo-app/desktop/v3/FLAVOR/update-meta-win.json
//                                              the matching document: releaseVersion 2.0.0 with release notes
//   GET /installer/KNOBS/SIZE/NAME.exe  a generated installer of SIZE bytes (byte i is installerByte(i, seed)),
//                                              with Accept-Ranges and Content-Length, answering "bytes=a-b" and
//                                              "bytes=a-" with 206 and Content-Range (416 past the end). KNOBS is "-"
//                                              or a comma list: seed=N, fail503=K (the first K requests answer 503),
//                                              notFound=K (the first K answer 404 with a 1000-character body),
//                                              ignoreRange (always 200, whole), noAcceptRanges, noLength (no
//                                              Content-Length: chunked), short (206 bodies one byte short),
//                                              drip=BxMS (B bytes every MS ms), rangeDrip (the drip on 206 too).
//                                              Counters are kept per request path for the service's life.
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

// The generated content repeats a pseudo-random block of a prime length, so a byte out of place shows.
export const INSTALLER_BLOCK = 65537;
export function installerByte(i, seed) {
  const j = i % INSTALLER_BLOCK;
  return ((Math.imul(j, 2654435761 | 0) >>> 24) ^ (j & 0xff) ^ seed) & 0xff;
}

const installerCache = new Map();
function installerBytes(size, seed) {
  const key = `${size}/${seed}`;
  let bytes = installerCache.get(key);
  if (bytes) return bytes;
  const block = Buffer.alloc(Math.min(size, INSTALLER_BLOCK) || 1);
  for (let j = 0; j < block.length; j++) block[j] = installerByte(j, seed);
  bytes = Buffer.alloc(size);
  if (size > 0) bytes.fill(block);
  if (installerCache.size >= 2) installerCache.delete(installerCache.keys().next().value);
  installerCache.set(key, bytes);
  return bytes;
}

function parseKnobs(text) {
  const knobs = {};
  if (text === "-") return knobs;
  for (const item of text.split(",")) {
    const [name, value] = item.split("=");
    knobs[name] = value ?? true;
  }
  return knobs;
}

const installerCounts = new Map();

function writeDrip(res, body, knob) {
  const [bytes, ms] = String(knob).split("x").map(Number);
  let at = 0;
  const tick = () => {
    if (res.destroyed) return;
    if (at >= body.length) {
      res.end();
      return;
    }
    res.write(body.subarray(at, at + bytes));
    at += bytes;
    setTimeout(tick, ms);
  };
  tick();
}

function installerReply(recorded, match) {
  const knobs = parseKnobs(match[1]);
  const size = Number(match[2]);
  const seed = Number(knobs.seed ?? 0);
  const count = (installerCounts.get(recorded.path) ?? 0) + 1;
  installerCounts.set(recorded.path, count);
  if (knobs.fail503 && count <= Number(knobs.fail503)) return { status: 503, body: "busy" };
  if (knobs.notFound && count <= Number(knobs.notFound)) return { status: 404, body: `  ${"n".repeat(1000)}  ` };
  const bytes = installerBytes(size, seed);
  const ranged = /^bytes=(\d+)-(\d*)$/.exec(recorded.range ?? "");
  return {
    respond: (req, res) => {
      const headers = [];
      if (!knobs.noAcceptRanges) headers.push(["Accept-Ranges", "bytes"]);
      let status = 200;
      let body = bytes;
      if (ranged && !knobs.ignoreRange) {
        const first = Number(ranged[1]);
        const last = ranged[2] === "" ? size - 1 : Math.min(Number(ranged[2]), size - 1);
        if (first >= size) {
          res.writeHead(416, [...headers, ["Content-Range", `bytes */${size}`], ["Content-Length", "0"]].flat());
          res.end();
          return;
        }
        status = 206;
        headers.push(["Content-Range", `bytes ${first}-${last}/${size}`]);
        body = bytes.subarray(first, knobs.short ? last : last + 1);
      }
      if (!knobs.noLength) headers.push(["Content-Length", String(body.length)]);
      res.writeHead(status, headers.flat());
      if (knobs.drip && (status === 200 || knobs.rangeDrip)) writeDrip(res, body, knobs.drip);
      else res.end(body);
    },
  };
}

export const releaseServiceOptions = {
  handler: (req, recorded) => {
    recorded.range = req.headers.range ?? null;
    const installer = /^\/installer\/([^/]+)\/(\d+)\/[^/]+\.exe$/.exec(recorded.path);
    if (installer && req.method === "GET") return installerReply(recorded, installer);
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
