// The identity service (Corvenath) for tests, on the fake HTTP service: every route the backend calls has a
// default reply, a test scripts its own per method and path (scripted replies come first), and multipart bodies
// are recorded as their parts. The marketplace fake extends the route table.
// The two pages a browser visits are there too: GET /authorize (the login centre) signs the visitor in at once
// and sends the browser back to its `redirect_uri` with a code and the `state` it came with; GET /logout sends it
// back to its `activate_url`. A browser (or the fake xdg-open) that follows redirects thus completes either flow.
//
// As a program: node fake_identity_service.mjs [--https]  (the commands of fake_http_service.mjs)
// RECORDED gains `parts` for a multipart/form-data body: [{name, filename, contentType, data}] in order.
import { runFakeServiceProgram, startFakeHttpService } from "./fake_http_service.mjs";

const TOKEN_REPLY = { bodyJson: { data: { access_token: "fake-access-token" } } };

export const IDENTITY_ROUTES = {
  "POST /api/corvenath/auth/local/login": TOKEN_REPLY,
  "POST /api/corvenath/auth/desktop/exchange": TOKEN_REPLY,
  "POST /api/corvenath/auth/company/switch": { bodyJson: { data: { access_token: "fake-company-token", company_id: "company-1" } } },
  "POST /api/corvenath/auth/company/invite/accept": { bodyJson: { data: { access_token: "fake-company-token", company_id: "company-2" } } },
  "GET /api/corvenath/auth/logout": { bodyJson: { data: null, message: "logged out" } },
  "GET /api/corvenath/auth/me": { bodyJson: { data: { id: "user-1", username: "alice", company_id: "company-1" } } },
  "PUT /api/corvenath/auth/me": { bodyJson: { data: { id: "user-1" } } },
  "GET /api/corvenath/auth/me/access": { bodyJson: { data: { features: [] } } },
  "GET /api/corvenath/auth/me/department-chains": { bodyJson: { data: [] } },
  "POST /api/files/upload/v2": { bodyJson: { data: { file_id: "file-1" } } },
  "POST /api/corvenath/auth/user_feedback_v2": { bodyJson: { data: { id: "feedback-1" } } },
};

// The parts of a multipart/form-data body, or undefined for another body.
export function multipartParts(contentType, body) {
  const boundary = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType ?? "");
  if (!/^multipart\/form-data/i.test(contentType ?? "") || !boundary) return undefined;
  const delimiter = Buffer.from(`--${boundary[1] ?? boundary[2].trim()}`);
  const parts = [];
  let at = body.indexOf(delimiter);
  while (at >= 0) {
    const start = at + delimiter.length;
    if (body.subarray(start, start + 2).toString() === "--") break;
    const next = body.indexOf(delimiter, start);
    if (next < 0) break;
    const chunk = body.subarray(start + 2, next - 2); // past CRLF, before the CRLF of the next delimiter
    const split = chunk.indexOf("\r\n\r\n");
    const head = chunk.subarray(0, split).toString("utf8");
    const disposition = /content-disposition:[^\r\n]*/i.exec(head)?.[0] ?? "";
    parts.push({
      name: /\bname="([^"]*)"/.exec(disposition)?.[1],
      filename: /\bfilename="([^"]*)"/.exec(disposition)?.[1],
      contentType: /content-type:\s*([^\r\n]*)/i.exec(head)?.[1],
      data: chunk.subarray(split + 4).toString("utf8"),
    });
    at = next;
  }
  return parts;
}

function withParts(request, recorded) {
  const parts = multipartParts(request.headers["content-type"], Buffer.from(recorded.bodyBase64, "base64"));
  if (parts) recorded.parts = parts;
  return undefined;
}

export const DESKTOP_LOGIN_CODE = "fake-desktop-code";

// A redirect to the address that the query value `key` names, with `extra` pairs added; a 400 without it.
function redirectTo(target, key, extra) {
  const query = new URL(target, "http://fake.invalid").searchParams;
  const back = query.get(key);
  if (!back) return { status: 400, bodyJson: { error: { message: `${key} is missing` } } };
  const address = new URL(back);
  for (const [name, value] of Object.entries(extra(query))) address.searchParams.append(name, value);
  return { status: 302, headers: { Location: address.toString() }, body: "" };
}

function browserPage(recorded) {
  if (recorded.method !== "GET") return undefined;
  if (recorded.path === "/authorize")
    return redirectTo(recorded.target, "redirect_uri", (query) => ({ code: DESKTOP_LOGIN_CODE, state: query.get("state") ?? "" }));
  if (recorded.path === "/logout") return redirectTo(recorded.target, "activate_url", () => ({}));
  return undefined;
}

export function identityServiceOptions(routes = IDENTITY_ROUTES) {
  return {
    handler: withParts,
    fallback: (recorded) => browserPage(recorded) ?? routes[`${recorded.method} ${recorded.path}`],
  };
}

export function startFakeIdentityService(options = {}) {
  return startFakeHttpService({ ...identityServiceOptions(), ...options });
}

if (import.meta.url === `file://${process.argv[1]}`) runFakeServiceProgram(identityServiceOptions());
