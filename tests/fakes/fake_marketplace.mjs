// The marketplace and usage service (Tovrel) for tests, on the identity fake: the same scripting and recording
// (multipart bodies recorded as their parts), plus a default reply for every usage-service route the backend
// calls. A test scripts its own per method and path (scripted replies come first); a second instance is another
// origin. The reply fields of fake_http_service.mjs give redirects (status 302 with a Location header), chunked
// replies without Content-Length (chunked), bodies streamed past any limit (bodyRepeat) and stalled handlers
// (noReply).
//
// As a program: node fake_marketplace.mjs [--https] [--quiet]  (the commands of fake_http_service.mjs)
// Defaults:
//   POST /api/tovrel/skills/{id}/download           {data: DEFAULT_SKILL_PACKAGE}
//   GET  /api/tovrel/templates/marketplace.json     MARKETPLACE_LISTING, whole: one entry with every field the
//                                                   page's Install sends, for the installable package below
//   GET  /api/tovrel/templates/template-1/package   DEMO_TEMPLATE_PACKAGE, a real v2 package (one TEMPLATE.md)
//   POST /api/tovrel/templates/template-1/download  {data: its download record, matching the entry}
//   GET  /api/tovrel/usage/summary                  {company_id, user_id|null, used_tokens} from the query
//   GET  /api/tovrel/template-icons                 the bytes 00 FF 0A (image/png)
//   GET  /api/tovrel/templates/{id}/package         DEFAULT_TEMPLATE_PACKAGE (its SHA-256 in X-Package-Sha256)
//   POST /api/tovrel/templates/{id}/download        {data: the download record of that package}
//   PUT  any template path                          {data: {received: byte count, contentRange}}
//   PUT  /api/tovrel/template-asset-upload-sessions/stalled/chunks   never answered
//   POST /api/tovrel/templates/{id}/assets          {data: {asset_id: "asset-1", parts: [part names]}}
//   any other method on a template path             {data: {method, path}}
//   GET  /api/tovrel/shared-spaces, /shared-resources...            {data: {items: []}}
//   POST /api/tovrel/connector-package-upload-sessions              {data: {upload_session_id: "session-1"}}
//   POST /api/tovrel/connector-package-upload-sessions/{id}/finalize {data: {finalized: true}}
//   POST /api/tovrel/connector-packages                             {data: {resource_id: "connector-1"}}
//   POST /api/tovrel/connector-packages/{id}/versions               {data: {version_id: "version-2"}}
//   POST /api/tovrel/membership/api-key/ensure      {data: {api_key: "fake-personal-api-key"}}
//   POST /api/tovrel/enterprise/users/api-key/ensure {data: {api_key: "fake-company-api-key"}}
//   GET  /api/tovrel/enterprise/member-usage-periods {data: {periods: [...]}, org_id, member_ids} from the query
//   GET  /api/tovrel/connectors/{id}/download        ENTERPRISE_CONNECTOR_PACKAGE, marked as an enterprise package
//                                                   with its digest (X-Kelvo-Package-Digest: sha256:<hex>)
import { createHash } from "node:crypto";
import { crc32 } from "node:zlib";
import { runFakeServiceProgram } from "./fake_http_service.mjs";
import { identityServiceOptions } from "./fake_identity_service.mjs";

const SKILL_BYTES = Buffer.from("PK fake skill package");

export const DEFAULT_SKILL_PACKAGE = {
  content_base64: SKILL_BYTES.toString("base64"),
  archive_digest: createHash("sha256").update(SKILL_BYTES).digest("hex"),
  size_bytes: SKILL_BYTES.length,
};

export const DEFAULT_TEMPLATE_PACKAGE = Buffer.from("PK fake template package");
const TEMPLATE_PACKAGE_SHA256 = createHash("sha256").update(DEFAULT_TEMPLATE_PACKAGE).digest("hex");

export const ENTERPRISE_CONNECTOR_PACKAGE = Buffer.from("PK fake enterprise connector");
const ENTERPRISE_CONNECTOR_DIGEST = createHash("sha256").update(ENTERPRISE_CONNECTOR_PACKAGE).digest("hex");

const sha256Hex = (bytes) => createHash("sha256").update(bytes).digest("hex");

// One archive of stored entries, as the backend's reader takes it.
function storedZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const nameBytes = Buffer.from(name, "utf8");
    const data = Buffer.from(text, "utf8");
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(10, 4);
    local.writeUInt16LE(0x21, 12); // 1980-01-01
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(0x0314, 4);
    central.writeUInt16LE(10, 6);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE((0o100644 << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// A v2 template package: manifest.json first, then the files by byte order of their paths.
function templatePackage(files) {
  const paths = Object.keys(files).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const listed = paths.map((path) => ({
    path, size: Buffer.byteLength(files[path]), sha256: `sha256:${sha256Hex(Buffer.from(files[path]))}`,
  }));
  const digestInput = `{"format_version":2,"dependency_layout_version":1,"files":[${
    listed.map((file) => JSON.stringify(file)).join(",")}]}`;
  const packageDigest = `sha256:${sha256Hex(Buffer.from(digestInput))}`;
  const manifest = { format_version: 2, exported_at: 0, template_dependencies_manifest: "template-dependencies.json",
    dependency_layout_version: 1, files: listed, package_digest: packageDigest };
  const entries = paths.map((path) => [path, files[path]]);
  const bytes = storedZip([["manifest.json", JSON.stringify(manifest, null, 2)], ...entries]);
  return {
    bytes, sha256: sha256Hex(bytes), packageDigest,
    dependencyDigest: `sha256:${sha256Hex(Buffer.from(files["template-dependencies.json"]))}`,
  };
}

// The identity fake's user and company, so a user signed in there may install the entry.
const DEMO_RELEASE = { template_id: "template-1", version_id: "version-1", company_id: "company-1",
  content_hash: "content-1", source_state: "published" };
const DEMO_TEMPLATE = templatePackage({
  "TEMPLATE.md": "---\ntitle: Fake template\nprompt: Say hello\n---\n# Steps\nSay hello.\n",
  "template-dependencies.json": '{"schema_version":1,"dependencies":[]}',
});
export const DEMO_TEMPLATE_PACKAGE = DEMO_TEMPLATE.bytes;
const DEMO_TEMPLATE_PATH = "/api/tovrel/templates/template-1/package";

export const MARKETPLACE_LISTING = {
  data: { templates: [{
    id: "template-1", title: "Fake template", targetTemplateId: "fake-template", path: DEMO_TEMPLATE_PATH,
    expectedSha256: DEMO_TEMPLATE.sha256, expectedPackageDigest: DEMO_TEMPLATE.packageDigest,
    expectedDependencyManifestDigest: DEMO_TEMPLATE.dependencyDigest,
    localMetadata: { authorUserId: "user-1", enterpriseTemplateId: DEMO_RELEASE.template_id,
      enterpriseVersionId: DEMO_RELEASE.version_id, enterpriseCompanyId: DEMO_RELEASE.company_id,
      enterpriseContentHash: DEMO_RELEASE.content_hash },
  }] },
  generated_at: "2026-01-01T00:00:00Z",
};

const TEMPLATE_FAMILIES = ["templates", "template-requests", "template-assets", "template-asset-upload-sessions",
  "shared-resources", "shared-resource-requests"].map((root) => `/api/tovrel/${root}`);

function isTemplatePath(path) {
  return path === "/api/tovrel/template-icons" || path === "/api/tovrel/shared-spaces" ||
    TEMPLATE_FAMILIES.some((root) => path === root || path.startsWith(`${root}/`));
}

const json = (value) => ({ bodyJson: value });

function usageSummary(recorded) {
  const query = new URLSearchParams(recorded.target.split("?")[1] ?? "");
  return json({ company_id: query.get("company_id"), user_id: query.get("user_id"), used_tokens: 42 });
}

function connectorFallback(recorded) {
  const { method, path } = recorded;
  if (method === "GET" && (path === "/api/tovrel/shared-spaces" || path.startsWith("/api/tovrel/shared-resources")))
    return json({ data: { items: [] } });
  if (method !== "POST") return undefined;
  if (path === "/api/tovrel/connector-package-upload-sessions") return json({ data: { upload_session_id: "session-1" } });
  if (/^\/api\/tovrel\/connector-package-upload-sessions\/[^/]+\/finalize$/.test(path))
    return json({ data: { finalized: true } });
  if (path === "/api/tovrel/connector-packages") return json({ data: { resource_id: "connector-1" } });
  if (/^\/api\/tovrel\/connector-packages\/[^/]+\/versions$/.test(path)) return json({ data: { version_id: "version-2" } });
  if (path === "/api/tovrel/membership/api-key/ensure") return json({ data: { api_key: "fake-personal-api-key" } });
  if (path === "/api/tovrel/enterprise/users/api-key/ensure") return json({ data: { api_key: "fake-company-api-key" } });
  return undefined;
}

function enterpriseFallback(recorded) {
  const { method, path } = recorded;
  if (method !== "GET") return undefined;
  if (path === "/api/tovrel/enterprise/member-usage-periods") {
    const query = new URLSearchParams(recorded.target.split("?")[1] ?? "");
    return json({ data: { periods: [{ month: "2026-01", used: 7 }] }, org_id: query.get("org_id"),
      member_ids: query.get("member_ids") });
  }
  if (/^\/api\/tovrel\/connectors\/[^/]+\/download$/.test(path)) {
    return {
      headers: { "X-Kelvo-Enterprise-Connector": "true", "X-Kelvo-Package-Digest": `sha256:${ENTERPRISE_CONNECTOR_DIGEST}` },
      bodyBase64: ENTERPRISE_CONNECTOR_PACKAGE.toString("base64"),
    };
  }
  return undefined;
}

function templateFallback(recorded) {
  const { method, path } = recorded;
  if (method === "GET" && path === "/api/tovrel/templates/marketplace.json") return json(MARKETPLACE_LISTING);
  if (method === "GET" && path === "/api/tovrel/usage/summary") return usageSummary(recorded);
  if (!isTemplatePath(path)) return undefined;
  if (method === "GET" && path === "/api/tovrel/template-icons")
    return { headers: { "Content-Type": "image/png" }, bodyBase64: Buffer.from([0x00, 0xff, 0x0a]).toString("base64") };
  if (method === "GET" && path === DEMO_TEMPLATE_PATH)
    return { headers: { "X-Package-Sha256": DEMO_TEMPLATE.sha256 }, bodyBase64: DEMO_TEMPLATE.bytes.toString("base64") };
  if (method === "POST" && path === "/api/tovrel/templates/template-1/download") {
    return json({ data: { ...DEMO_RELEASE, package_blob: { sha256: DEMO_TEMPLATE.sha256,
      package_digest: DEMO_TEMPLATE.packageDigest, dependency_manifest_digest: DEMO_TEMPLATE.dependencyDigest } } });
  }
  if (method === "GET" && /^\/api\/tovrel\/templates\/[^/]+\/package$/.test(path))
    return { headers: { "X-Package-Sha256": TEMPLATE_PACKAGE_SHA256 }, bodyBase64: DEFAULT_TEMPLATE_PACKAGE.toString("base64") };
  const download = /^\/api\/tovrel\/templates\/([^/]+)\/download$/.exec(path);
  if (method === "POST" && download) {
    return json({ data: {
      template_id: decodeURIComponent(download[1].replace(/\+/g, " ")), version_id: "version-1", company_id: "company-1",
      content_hash: "content-1", source_state: "published",
      package_blob: { sha256: TEMPLATE_PACKAGE_SHA256, package_digest: "package-1", dependency_manifest_digest: "manifest-1" },
    } });
  }
  if (method === "PUT" && path === "/api/tovrel/template-asset-upload-sessions/stalled/chunks") return { noReply: true };
  if (method === "PUT") {
    const contentRange = recorded.headers.find(([name]) => name.toLowerCase() === "content-range")?.[1] ?? null;
    return json({ data: { received: recorded.bodyLength, contentRange } });
  }
  if (method === "POST" && /^\/api\/tovrel\/templates\/[^/]+\/assets$/.test(path))
    return json({ data: { asset_id: "asset-1", parts: (recorded.parts ?? []).map((part) => part.name) } });
  return json({ data: { method, path } });
}

function marketplaceFallback(recorded) {
  if (recorded.method === "POST" && /^\/api\/tovrel\/skills\/[^/]+\/download$/.test(recorded.path))
    return json({ data: DEFAULT_SKILL_PACKAGE });
  return connectorFallback(recorded) ?? enterpriseFallback(recorded) ?? templateFallback(recorded);
}

export function marketplaceServiceOptions() {
  const identity = identityServiceOptions();
  return {
    ...identity,
    fallback: (recorded) => marketplaceFallback(recorded) ?? identity.fallback(recorded),
  };
}

if (import.meta.url === `file://${process.argv[1]}`) runFakeServiceProgram(marketplaceServiceOptions());
