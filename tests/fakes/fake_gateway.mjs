// A stand-in Gateway for tests and for trying the program without the real one. It speaks the Gateway's stdio
// protocol: one JSON frame per line, a lifecycle "ready" frame first, then a reply to every command frame.
//
// Environment:
//   FAKE_GATEWAY_SCRIPT  a JSON file that says what to do (below). Without it the fake runs in demo mode: it
//                        answers the session commands and streams a short echo reply for "session.send".
//   FAKE_GATEWAY_ECHO    "1": echo mode, for benchmarks. After the ready frame every command frame is answered at
//                        once with {"type":"result","commandId":ID,"payload":{"ok":true,"data":PARAMS}}, nothing
//                        else is done and nothing is recorded; the script is ignored.
//   FAKE_GATEWAY_RECORD  a file that gets one JSON line per event: {"kind":"start", pid, argv, env (the KELVO_*
//                        variables)}, {"kind":"stdin", pid, line} for every line read, {"kind":"grandchild", pid,
//                        child}, {"kind":"replyEnd", pid, sessionId, turnId, sent, length, aborted} when a demo
//                        reply has streamed to its end or was aborted (`sent` of its `length` characters).
//
// Script: either one run, or {"runs": [run, run, ...]} where start number n (counted in the record file) uses
// runs[n], the last one for every later start. A run:
//   {"onStart": [action...],     before the ready frame
//    "ready": true,              false: never send the ready frame
//    "afterReady": [action...],
//    "commands": {"name": [action...]},   for each command frame with that payload.name
//                                         ({"each": [[action...], ...]}: the nth frame of the name uses the nth
//                                         list, the last one for every later frame)
//    "defaultCommand": [action...],       for names not listed (default: reply ok with data null)
//    "controls": {"name": [action...]},   for each control frame {"type":"control","name","requestId","params"}
//                                         the backend sends (an "each" entry as for commands); a control name not
//                                         listed, or an empty list, gets no answer (silence), except
//                                         "template.skill.references.validate", answered {"valid": true}; a
//                                         control whose params.resourceRoot is a text is recorded first as
//                                         {"kind":"resourceRoot", name, root, mode (octal), files (sorted)}
//    "demo": true,                        answer the session commands as in demo mode
//    "echoPieceMs": MS,                   the pause before each piece of a demo reply (default 40)
//    "maintenance": true,                 grant template maintenance as the Gateway does (below) for each
//                                         maintenance or connector-check control "controls" does not list
//    "sessions": [{"sessionId", "title", "messages": [{"role", "text"}], "workDir"?}]}
//                                         sessions the demo mode knows from the start, oldest first (without a
//                                         script: one welcome session)
// Demo mode keeps its sessions in memory: "session.list" answers {"sessions": [{sessionId, title, messageCount,
// cursor, workDir, scope, updatedAt}]} newest first; "session.display_content" answers the messages from the
// list's cursor on as {sessionId, cursor, messages, nextCursor: null}; "session.update" takes workDir and scope;
// a session's first message becomes its title. A reply streams in at most about 50 pieces (of 12 characters or
// more), so even a long echo ends within a few seconds, and other commands are answered while it streams;
// "turn.abort" ends the stream of its turn ({"sessionId", "turnId"}) with the text sent so far, answers ok and
// sends the turn's "session.status" "aborted".
// Without a script the fake also grants template maintenance as the Gateway does: "template.maintenance.check"
// consents ({}), "template.maintenance.begin" answers an "active" grant (the same grant again for an operation
// already begun, "finished" once it was finished), "template.maintenance.finish" answers it "finished" when
// identityKey and maintenanceToken match (else the error "template.maintenance.grant_mismatch"), and
// "template.maintenance.list" answers {"operations": [...]} of the operations begun and not finished. As the
// Gateway does, it keeps a finished grant until the template's maintenance is settled, that is until an operation
// of the next maintenance of that template begins, so a backend killed after the finish can still settle it (the
// grants outlive a restart, in KELVO_APP_HOME/demo-gateway/maintenance-grants.json); "template.connector.check" accepts
// ({"accepted": true}), as after an install whose template has no connectors.
// The four handshake commands answer ok with made-up data unless listed. Actions, run one after another:
//   {"reply": PAYLOAD}          {"type":"result","commandId":ID,"payload":PAYLOAD} ("$commandId" replaced)
//   {"replyError": ERROR}       {"type":"error","commandId":ID,"error":ERROR} ("$commandId" replaced)
//   {"replyNoPayload": true}    {"type":"result","commandId":ID}
//   {"frame": VALUE}            VALUE as one line, every string "$commandId" replaced by the command's id
//   {"raw": TEXT}               TEXT and a line feed, as is (junk, invalid JSON, blank lines)
//   {"stderr": TEXT}            TEXT and a line feed on standard error
//   {"stderrHex": HEX}          the bytes on standard error (for text that is not UTF-8)
//   {"sleep": MS}               wait before the next action
//   {"waitForFile": PATH}       wait until something exists at PATH (the test's go-ahead)
//   {"silent": true}            do nothing
//   {"stopReadingStdin": true}  never read standard input again (its pipe fills up)
//   {"grandchild": true}        start a process of our own that lives until it is killed
//   {"daemon": true}            the same in a session of its own (setsid), as a daemon leaves its parent's group;
//                               recorded as {"kind":"grandchild", pid, child, daemon: true}
//   {"shellTree": true}         start `sh -c` with two sleeping children and `setsid sh -c` with one, all with
//                               FAKE_GATEWAY_TREE set to our pid (tests find the whole tree by it); recorded as
//                               {"kind":"shellTree", pid}
//   {"stall": MS}               hang for MS milliseconds without reading or writing anything (a busy Gateway)
//   {"repeat": N}               write the frame written last N more times (duplicate answers)
//   {"longReply": BYTES}        a result whose payload is {"ok":true,"data":TEXT}, TEXT being BYTES letters,
//                               written in pieces as a pipe would carry them
//   {"deep": {"levels": N, "frame": VALUE}}  VALUE as one line ("$commandId" replaced), its string "$deep"
//                               written as arrays nested N levels deep
//   {"stderrNoEnd": BYTES}      BYTES letters on standard error without a line end, written in pieces as a pipe
//                               would carry them (the next "stderr" text goes on the same line)
//   {"demo": NAME}              answer the command as demo mode answers the command NAME (a scripted first
//                               failure of "session.send" before the demo's echo: {"each": [[...], [{"demo":
//                               "session.send"}]]})
//   {"exit": CODE}              exit with the code
//   {"crash": MESSAGE}          throw an uncaught error (stack trace on standard error, exit code 1)
//   For a control frame, "reply" and "replyError" answer as the Gateway answers control requests:
//   {"reply": VALUE}            {"type":"control","name":"template.maintenance.result","requestId":ID,"ok":true,
//                               "result":VALUE}
//   {"replyError": ERROR}       the same with "ok":false,"error":ERROR
//   In a control's actions "$requestId" is replaced by the frame's requestId and "$params.KEY" by the value of
//   params.KEY (null when absent), anywhere in a reply, an error or a frame.
//   {"replyLate": {"name": NAME, "payload": PAYLOAD}}  a result for the latest earlier command frame named NAME, as
//                               "reply" would have sent it (for a command that has already given up waiting)
//   {"writeTree": {"into": SUB, "files": {PATH: TEXT}}}  in a control's actions: writes each file (its folders
//                               made) below params.operationRoot/SUB, as the Gateway writes a "prepared" tree
//   {"recordTree": SUB}         in a control's actions: records {"kind":"tree", name, files: {PATH: TEXT}} of
//                               every file below params.operationRoot/SUB (null when there is no such folder)
//   {"checkUpdated": DATA}      {"type":"control","name":"template.connector.check.updated","data":DATA}, as the
//                               Gateway sends while a connector check runs ("$params.KEY" replaced in a control's)
// Package files: every "package.source_ref" control frame {ref, path} is remembered, so "$sourceDigest" anywhere
// in a command's or a control's actions stands for the lower-case SHA-256 of the file behind its
// params.sourceFileRef (null when the reference is unknown or the file unreadable). "connector.package.verify",
// unless scripted, answers as the Gateway does for a file it can read: {"ok":true,"data":{"ok":true,
// "packageDigest":"$sourceDigest"}}; for any other it gets the default reply like every unlisted command.
import { createHash, randomBytes } from "node:crypto";
import {
  appendFileSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync,
} from "node:fs";
import { dirname, join, relative } from "node:path";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const recordPath = process.env.FAKE_GATEWAY_RECORD;
const ECHO_HANDSHAKE = {
  "runtime.version.get": { version: "0.0.0-echo" },
  "runtime.schema.get": {},
  "runtime.health.get": {},
  "capability.list": {},
};

function record(entry) {
  if (recordPath) appendFileSync(recordPath, JSON.stringify({ pid: process.pid, ...entry }) + "\n");
}

function earlierStarts() {
  if (!recordPath) return 0;
  try {
    return readFileSync(recordPath, "utf8")
      .split("\n")
      .filter((line) => line.includes('"kind":"start"')).length;
  } catch {
    return 0;
  }
}

// What `make run` shows before the user has chatted: one session to open from the list.
const WELCOME_SESSIONS = [
  {
    sessionId: "demo-welcome",
    title: "Welcome to the demo",
    messages: [
      { role: "user", text: "What can I do in this window?" },
      {
        role: "assistant",
        text: "Chat with me, open and manage sessions on the left, attach pasted or dropped files and screenshots, "
          + "and test an endpoint or store an API key in the settings. This demo Gateway only echoes.",
      },
    ],
  },
];

function loadRun() {
  const scriptPath = process.env.FAKE_GATEWAY_SCRIPT;
  if (!scriptPath) return { demo: true, maintenance: true, sessions: WELCOME_SESSIONS };
  const script = JSON.parse(readFileSync(scriptPath, "utf8"));
  if (!Array.isArray(script.runs)) return script;
  return script.runs[Math.min(earlierStarts(), script.runs.length - 1)];
}

// Echo mode: as little work per line as the protocol allows, so a benchmark measures the other side.
if (process.env.FAKE_GATEWAY_ECHO === "1") {
  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on("line", (line) => {
    let frame = null;
    try {
      frame = JSON.parse(line);
    } catch {
      return;
    }
    if (!frame || frame.type !== "command") return;
    const name = frame.payload?.name;
    const data = name in ECHO_HANDSHAKE ? ECHO_HANDSHAKE[name] : frame.payload?.params ?? null;
    const reply = { type: "result", commandId: frame.commandId, payload: { ok: true, data } };
    process.stdout.write(JSON.stringify(reply) + "\n");
  });
  lines.on("close", () => process.exit(0));
  process.stdout.write(JSON.stringify({ type: "lifecycle", payload: { status: "ready" } }) + "\n");
  await new Promise(() => {});
}

const kelvoEnv = Object.fromEntries(Object.entries(process.env).filter(([name]) => name.startsWith("KELVO_")));
const run = loadRun();
record({ kind: "start", argv: process.argv.slice(1), env: kelvoEnv });

let lastLine = "";
function writeLine(text) {
  lastLine = text;
  process.stdout.write(text + "\n");
}

// A long reply goes out in pieces, each once the pipe has taken the one before.
async function writeLongReply(commandId, bytes) {
  const head = JSON.stringify({ type: "result", commandId, payload: { ok: true, data: "" } });
  const cut = head.lastIndexOf('""') + 1;
  const piece = "x".repeat(1 << 20);
  const write = (text) => new Promise((resolve) => (process.stdout.write(text) ? resolve() : process.stdout.once("drain", resolve)));
  await write(head.slice(0, cut));
  for (let left = bytes; left > 0; left -= piece.length) await write(left >= piece.length ? piece : piece.slice(0, left));
  await write(head.slice(cut) + "\n");
}

// Bytes on a stream without a line end, in pieces, each once the pipe has taken the one before.
async function writeLetters(stream, bytes) {
  const piece = "y".repeat(1 << 20);
  const write = (text) => new Promise((resolve) => (stream.write(text) ? resolve() : stream.once("drain", resolve)));
  for (let left = bytes; left > 0; left -= piece.length) await write(left >= piece.length ? piece : piece.slice(0, left));
}

function writeDeepFrame({ levels, frame }, fill) {
  writeLine(JSON.stringify(fill(frame)).replace('"$deep"', "[".repeat(levels) + "]".repeat(levels)));
}

function writeFrame(frame) {
  writeLine(JSON.stringify(frame));
}

// The files behind the source references the backend offered, by reference.
const sourceRefs = new Map();
function sourceDigest(params) {
  const path = sourceRefs.get(params?.sourceFileRef);
  if (path === undefined) return null;
  try {
    return createHash("sha256").update(readFileSync(path)).digest("hex");
  } catch {
    return null;
  }
}

// `control` ({requestId, params}) is given for the actions of a control frame; `params` are the frame's.
function substitute(value, commandId, control = null, params = control?.params) {
  if (value === "$commandId") return commandId;
  if (value === "$sourceDigest") return sourceDigest(params);
  if (control && value === "$requestId") return control.requestId;
  if (control && typeof value === "string" && value.startsWith("$params."))
    return control.params?.[value.slice("$params.".length)] ?? null;
  if (Array.isArray(value)) return value.map((item) => substitute(item, commandId, control, params));
  if (value && typeof value === "object")
    return Object.fromEntries(
      Object.entries(value).map(([key, item]) => [key, substitute(item, commandId, control, params)]));
  return value;
}

function controlResult(control, fields) {
  return { type: "control", name: "template.maintenance.result", requestId: control.requestId, ...fields };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let stdinLines = null;
let stoppedReading = false;

// Late replies: the identifier of the latest command frame of each name.
const lastCommandIds = new Map();
function replyLate({ name, payload }) {
  const commandId = lastCommandIds.get(name) ?? null;
  writeFrame({ type: "result", commandId, payload: substitute(payload, commandId) });
}

async function perform(actions, commandId, control = null, params = control?.params) {
  for (const action of actions ?? []) {
    if ("replyLate" in action) {
      replyLate(action.replyLate);
      continue;
    }
    const fill = (value) => substitute(value, commandId, control, params);
    if (control && "reply" in action) writeFrame(controlResult(control, { ok: true, result: fill(action.reply) }));
    else if (control && "replyError" in action)
      writeFrame(controlResult(control, { ok: false, error: fill(action.replyError) }));
    else if ("reply" in action) writeFrame({ type: "result", commandId, payload: fill(action.reply) });
    else if ("replyError" in action) writeFrame({ type: "error", commandId, error: fill(action.replyError) });
    else if ("replyNoPayload" in action) writeFrame({ type: "result", commandId });
    else if ("demo" in action && (await demoCommand(action.demo, params, commandId))) continue;
    else if ("frame" in action) writeFrame(fill(action.frame));
    else if (control && "writeTree" in action) writeTree(control, action.writeTree);
    else if (control && "recordTree" in action) recordTree(control, action.recordTree);
    else if ("checkUpdated" in action)
      writeFrame({ type: "control", name: "template.connector.check.updated", data: fill(action.checkUpdated) });
    else if ("raw" in action) writeLine(action.raw);
    else if ("stderr" in action) process.stderr.write(action.stderr + "\n");
    else if ("stderrHex" in action) process.stderr.write(Buffer.from(action.stderrHex, "hex"));
    else if ("sleep" in action) await sleep(action.sleep);
    else if ("waitForFile" in action) while (!existsSync(action.waitForFile)) await sleep(5);
    else if ("stopReadingStdin" in action) {
      stoppedReading = true;
      stdinLines?.close();
      process.stdin.pause();
      process.stdin.removeAllListeners("data");
    } else if ("grandchild" in action) {
      const child = spawn(process.execPath, ["-e", "setInterval(() => {}, 1000)"], { stdio: "ignore" });
      record({ kind: "grandchild", child: child.pid });
    } else if ("daemon" in action) {
      const child = spawn(process.execPath, ["-e", "setInterval(() => {}, 1000)"], { stdio: "ignore", detached: true });
      child.unref();
      record({ kind: "grandchild", child: child.pid, daemon: true });
    } else if ("shellTree" in action) {
      const env = { ...process.env, FAKE_GATEWAY_TREE: String(process.pid) };
      spawn("sh", ["-c", "sleep 600 & sleep 600 & wait"], { stdio: "ignore", env });
      spawn("setsid", ["sh", "-c", "sleep 600 & wait"], { stdio: "ignore", env });
      record({ kind: "shellTree" });
    } else if ("stall" in action) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, action.stall);
    else if ("repeat" in action) for (let n = 0; n < action.repeat; n++) writeLine(lastLine);
    else if ("longReply" in action) await writeLongReply(commandId, action.longReply);
    else if ("deep" in action) writeDeepFrame(action.deep, fill);
    else if ("stderrNoEnd" in action) await writeLetters(process.stderr, action.stderrNoEnd);
    else if ("exit" in action) process.exit(action.exit);
    else if ("crash" in action) {
      setImmediate(() => {
        throw new Error(action.crash);
      });
      await sleep(1000);
    }
  }
}

const HANDSHAKE = {
  "runtime.version.get": { version: "0.0.0-fake", name: "fake-gateway" },
  "runtime.schema.get": { protocolVersion: "1", frames: ["command", "result", "error", "event", "lifecycle"] },
  "runtime.health.get": { status: "ok" },
  "capability.list": { commands: ["session.list", "session.create", "session.load", "session.send"] },
};

// Demo mode: a few sessions in memory and an echo for every message.
const sessions = new Map();
let nextSession = 1;
let nextTurn = 1;
let clock = 0; // orders the sessions by their last change

function newSession(sessionId, title, messages = []) {
  const session = { sessionId, title, messages, workDir: null, scope: null, untitled: title === "Demo chat", changed: ++clock };
  sessions.set(sessionId, session);
  return session;
}

for (const seeded of run.sessions ?? []) {
  const session = newSession(String(seeded.sessionId), String(seeded.title ?? seeded.sessionId),
    (seeded.messages ?? []).map((message) => ({ role: String(message.role), text: String(message.text) })));
  session.workDir = seeded.workDir ?? null;
}

function sessionSummary(session) {
  return { sessionId: session.sessionId, title: session.title, messageCount: session.messages.length };
}

function listEntry(session) {
  return {
    ...sessionSummary(session),
    cursor: `${session.sessionId}:0`,
    workDir: session.workDir,
    scope: session.scope,
    updatedAt: session.changed,
  };
}

// The messages of a session from a list cursor on ("<sessionId>:<index>"); any other cursor starts at 0.
function contentFrom(session, cursor) {
  const match = /:(\d+)$/.exec(String(cursor ?? ""));
  const start = match ? Number(match[1]) : 0;
  return { sessionId: session.sessionId, cursor, messages: session.messages.slice(start), nextCursor: null };
}

function event(name, data, commandId) {
  writeFrame({ type: "event", commandId, payload: { name, data } });
}

const REPLY_PIECES = 50;
const streaming = new Map(); // JSON [sessionId, turnId] -> {aborted}, while the turn's reply streams
const turnKey = (sessionId, turnId) => JSON.stringify([sessionId, turnId]);

// Accepts the turn as a Gateway does, then streams `reply` in pieces and ends the turn.
async function streamReply(params, commandId, reply) {
  const sessionId = params.sessionId ?? `demo-session-${nextSession++}`;
  const session = sessions.get(sessionId) ?? newSession(sessionId, "Demo chat");
  const turnId = params.turnId ?? `demo-turn-${nextTurn++}`;
  const text = String(params.message ?? "");
  if (session.untitled && text.trim()) {
    session.title = text.trim().slice(0, 40);
    session.untitled = false;
  }
  session.messages.push({ role: "user", text });
  session.changed = ++clock;
  event("session.status", { sessionId, turnId, status: "accepted" }, commandId);
  const pieceSize = Math.max(12, Math.ceil(reply.length / REPLY_PIECES));
  const turn = { aborted: false };
  streaming.set(turnKey(sessionId, turnId), turn);
  let sent = 0;
  while (sent < reply.length) {
    await sleep(run.echoPieceMs ?? 40);
    if (turn.aborted) break;
    let end = Math.min(sent + pieceSize, reply.length);
    if (/[\uD800-\uDBFF]/.test(reply[end - 1] ?? "")) end += 1; // a piece never splits a character
    const piece = reply.slice(sent, end);
    sent += piece.length;
    event("message.delta", { sessionId, turnId, text: piece }, commandId);
  }
  streaming.delete(turnKey(sessionId, turnId));
  record({ kind: "replyEnd", sessionId, turnId, sent, length: reply.length, aborted: turn.aborted });
  if (turn.aborted) {
    session.messages.push({ role: "assistant", text: reply.slice(0, sent) });
    event("session.status", { sessionId, turnId, status: "aborted" }, commandId);
    return;
  }
  session.messages.push({ role: "assistant", text: reply });
  event("message.completed", { sessionId, turnId, text: reply }, commandId);
  event("session.status", { sessionId, turnId, status: "idle" }, commandId);
}

// Ends the stream of the turn, if one runs; a turn not named stops every stream of the session.
function abortTurn(params) {
  for (const [key, turn] of streaming) {
    const [sessionId, turnId] = JSON.parse(key);
    if (sessionId === params.sessionId && (!params.turnId || turnId === params.turnId)) turn.aborted = true;
  }
}

// The demo's whole intelligence: the reply repeats the user's message.
function streamEcho(params, commandId) {
  return streamReply(params, commandId, `Echo from the demo Gateway: ${String(params.message ?? "")}`);
}

// True when the command is one of the demo's.
async function demoCommand(name, params, commandId) {
  const ok = (data) => {
    writeFrame({ type: "result", commandId, payload: { ok: true, data } });
    return true;
  };
  switch (name) {
    case "session.list": {
      const newestFirst = [...sessions.values()].sort((a, b) => b.changed - a.changed);
      return ok({ sessions: newestFirst.map(listEntry) });
    }
    case "session.create": {
      const sessionId = params.sessionId ?? `demo-session-${nextSession++}`;
      return ok(sessionSummary(newSession(sessionId, "Demo chat")));
    }
    case "session.load":
    case "session.display_page": {
      const session = sessions.get(params.sessionId);
      return ok({ sessionId: params.sessionId, messages: session?.messages ?? [] });
    }
    case "session.display_content": {
      const session = sessions.get(params.sessionId);
      if (!session) {
        writeFrame({ type: "error", commandId, error: { code: "session.not_found", message: `No session ${params.sessionId}` } });
        return true;
      }
      return ok(contentFrom(session, params.cursor));
    }
    case "session.reset":
    case "session.delete":
      if (name === "session.delete") sessions.delete(params.sessionId);
      else if (sessions.has(params.sessionId)) sessions.get(params.sessionId).messages = [];
      return ok({ sessionId: params.sessionId });
    case "session.update": {
      const session = sessions.get(params.sessionId);
      if (session && "workDir" in params) session.workDir = params.workDir;
      if (session && "scope" in params) session.scope = params.scope;
      if (session) session.changed = ++clock;
      return ok({ sessionId: params.sessionId });
    }
    // NB: A stream does not hold up the commands behind it: the user may open another session or stop it.
    case "session.send":
      void streamEcho(params, commandId);
      return true;
    case "cua.send":
      void streamReply(params, commandId, "Computer use is not in the demo.");
      return true;
    case "turn.abort":
      abortTurn(params);
      return ok(null);
    default:
      return false;
  }
}

// How many frames of each command name came in so far, for {"each": [...]} entries.
const framesByName = new Map();

function actionsFor(name, table = run.commands, counted = name) {
  const entry = table[name];
  if (!entry || Array.isArray(entry)) return entry;
  const seen = framesByName.get(counted) ?? 0;
  framesByName.set(counted, seen + 1);
  return entry.each[Math.min(seen, entry.each.length - 1)];
}

// Control requests answered without a script entry: a skill's references are valid unless the script says.
const DEFAULT_CONTROLS = {
  "template.skill.references.validate": [{ reply: { valid: true } }],
};

// Maintenance grants by operation identifier, from begin until the template's next maintenance begins. As the
// Gateway keeps its grants over a restart, so does the fake: in its own file under the app data folder
// (KELVO_APP_HOME), written whole through a temporary sibling on every change, so a restarted fake can finish
// what an earlier one granted, and answer a resumed begin of a finished operation with its finished grant.
const GRANT_KEYS = ["operationId", "templateId", "templateInstanceId", "operation"];
const grantsFile = process.env.KELVO_APP_HOME
  ? join(process.env.KELVO_APP_HOME, "demo-gateway", "maintenance-grants.json")
  : null;

function loadGrants() {
  if (!grantsFile) return new Map();
  try {
    const saved = JSON.parse(readFileSync(grantsFile, "utf8"));
    return new Map(Array.isArray(saved) ? saved.map((grant) => [grant.operationId, grant]) : []);
  } catch {
    return new Map();
  }
}

function saveGrants() {
  if (!grantsFile) return;
  mkdirSync(dirname(grantsFile), { recursive: true, mode: 0o700 });
  const temporary = `${grantsFile}.${process.pid}.tmp`;
  writeFileSync(temporary, JSON.stringify([...grants.values()]), { mode: 0o600 });
  renameSync(temporary, grantsFile);
}

const grants = loadGrants();

function grantFor(params) {
  const begun = grants.get(String(params.operationId ?? ""));
  if (begun) return begun;
  // A new operation on the template: the backend settled the one before, so its finished grant can go.
  for (const [operationId, earlier] of grants)
    if (earlier.state === "finished" && earlier.templateId === String(params.templateId ?? ""))
      grants.delete(operationId);
  const grant = Object.fromEntries(GRANT_KEYS.map((key) => [key, String(params[key] ?? "")]));
  grant.identityKey = `ik_${randomBytes(8).toString("hex")}`;
  grant.maintenanceToken = `mt_${randomBytes(8).toString("hex")}`;
  grant.state = "active";
  grants.set(grant.operationId, grant);
  saveGrants();
  return grant;
}

function finishGrant(params) {
  const grant = grants.get(String(params.operationId ?? ""));
  if (!grant || grant.identityKey !== params.identityKey || grant.maintenanceToken !== params.maintenanceToken)
    return { ok: false, error: { code: "template.maintenance.grant_mismatch", message: "no such maintenance grant" } };
  if (grant.state !== "finished") {
    grant.state = "finished";
    saveGrants();
  }
  return { ok: true, result: grant };
}

function pendingGrants() {
  const rows = [...grants.values()].filter((grant) => grant.state === "active").map((grant) => ({
    ...Object.fromEntries(GRANT_KEYS.map((key) => [key, grant[key]])),
    state: grant.state,
  }));
  return { ok: true, result: { operations: rows } };
}

const MAINTENANCE_CONTROLS = {
  "template.maintenance.check": () => ({ ok: true, result: {} }),
  "template.maintenance.begin": (params) => ({ ok: true, result: grantFor(params) }),
  "template.maintenance.finish": finishGrant,
  "template.maintenance.list": pendingGrants,
  "template.connector.check": () => ({ ok: true, result: { accepted: true } }),
};

// What the backend handed the Gateway to read: the folder's mode and its files, as the request arrives.
function recordResourceRoot(name, root) {
  let mode = null;
  let files = null;
  try {
    mode = (statSync(root).mode & 0o777).toString(8);
    files = readdirSync(root, { recursive: true, withFileTypes: true })
      .filter((entry) => entry.isFile())
      .map((entry) => relative(root, join(entry.parentPath ?? entry.path, entry.name)))
      .sort();
  } catch {}
  record({ kind: "resourceRoot", name, root, mode, files });
}

// The files the Gateway leaves in a backend operation's folder for the backend to pick up.
function writeTree(control, { into, files }) {
  const base = join(String(control.params?.operationRoot ?? ""), String(into));
  for (const [path, text] of Object.entries(files ?? {})) {
    const target = join(base, path);
    mkdirSync(dirname(target), { recursive: true });
    writeFileSync(target, String(text));
  }
}

// What the backend put together in an operation's folder, as the request arrives.
function recordTree(control, sub) {
  const root = join(String(control.params?.operationRoot ?? ""), String(sub));
  let files = null;
  try {
    files = Object.fromEntries(
      readdirSync(root, { recursive: true, withFileTypes: true })
        .filter((entry) => entry.isFile())
        .map((entry) => join(entry.parentPath ?? entry.path, entry.name))
        .map((path) => [relative(root, path), readFileSync(path, "utf8")])
        .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
  } catch {}
  record({ kind: "tree", name: sub, files });
}

// A control request of the backend: answered from the "controls" table, else by default, else never.
function answerControl(frame) {
  const name = frame.name;
  if (typeof name !== "string") return;
  if (typeof frame.params?.resourceRoot === "string") recordResourceRoot(name, frame.params.resourceRoot);
  const control = { requestId: frame.requestId ?? null, params: frame.params ?? {} };
  const scripted = run.controls && name in run.controls;
  if (!scripted && run.maintenance && name in MAINTENANCE_CONTROLS)
    return writeFrame(controlResult(control, MAINTENANCE_CONTROLS[name](control.params)));
  const table = scripted ? run.controls : DEFAULT_CONTROLS;
  if (!(name in table)) return;
  return perform(actionsFor(name, table, `control:${name}`), null, control);
}

// The Gateway's own verification of a connector package: the digest of the file behind the reference. False when
// there is no such file.
function verifyConnectorPackage(params, commandId) {
  const digest = sourceDigest(params);
  if (digest === null) return false;
  writeFrame({ type: "result", commandId, payload: { ok: true, data: { ok: true, packageDigest: digest } } });
  return true;
}

async function answer(frame) {
  if (frame && frame.type === "control" && frame.name === "package.source_ref" && typeof frame.ref === "string")
    sourceRefs.set(frame.ref, String(frame.path ?? ""));
  if (frame && frame.type === "control") return answerControl(frame);
  if (!frame || frame.type !== "command") return;
  const name = frame.payload?.name;
  const commandId = frame.commandId;
  const params = frame.payload?.params ?? {};
  lastCommandIds.set(name, commandId);
  if (run.commands && name in run.commands) return perform(actionsFor(name), commandId, null, params);
  if (name === "connector.package.verify" && verifyConnectorPackage(params, commandId)) return;
  if (name in HANDSHAKE) return writeFrame({ type: "result", commandId, payload: { ok: true, data: HANDSHAKE[name] } });
  if (run.demo && (await demoCommand(name, params, commandId))) return;
  return perform(run.defaultCommand ?? [{ reply: { ok: true, data: null } }], commandId);
}

// Commands are answered one after another, in the order they arrive; a demo reply streams alongside.
let answering = Promise.resolve();
stdinLines = createInterface({ input: process.stdin, crlfDelay: Infinity });
stdinLines.on("line", (line) => {
  record({ kind: "stdin", line });
  let frame = null;
  try {
    frame = JSON.parse(line);
  } catch {
    process.stderr.write(`[kelvo-provider] ${JSON.stringify({ event: "fake.stdin.invalid_json_error" })}\n`);
  }
  answering = answering.then(() => answer(frame));
});
// The Gateway goes when the program closes its input.
stdinLines.on("close", () => {
  if (!stoppedReading) answering.then(() => process.exit(0));
});

await perform(run.onStart);
if (run.ready !== false) writeFrame({ type: "lifecycle", payload: { status: "ready" } });
await perform(run.afterReady);
// Stays alive while standard input is open, or until killed.
setInterval(() => {}, 1 << 30);
