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
//                        child}.
//
// Script: either one run, or {"runs": [run, run, ...]} where start number n (counted in the record file) uses
// runs[n], the last one for every later start. A run:
//   {"onStart": [action...],     before the ready frame
//    "ready": true,              false: never send the ready frame
//    "afterReady": [action...],
//    "commands": {"name": [action...]},   for each command frame with that payload.name; or
//                {"name": {"calls": [[action...], ...]}}: its n-th frame runs calls[n], the last list every later one
//    "defaultCommand": [action...],       for names not listed (default: reply ok with data null)
//    "demo": true}                        answer the session commands as in demo mode
// The four handshake commands answer ok with made-up data unless listed. Actions, run one after another:
//   {"reply": PAYLOAD}          {"type":"result","commandId":ID,"payload":PAYLOAD} ("$commandId" replaced)
//   {"replyError": ERROR}       {"type":"error","commandId":ID,"error":ERROR} ("$commandId" replaced)
//   {"replyNoPayload": true}    {"type":"result","commandId":ID}
//   {"frame": VALUE}            VALUE as one line, every string "$commandId" replaced by the command's id
//   {"raw": TEXT}               TEXT and a line feed, as is (junk, invalid JSON, blank lines)
//   {"stderr": TEXT}            TEXT and a line feed on standard error
//   {"stderrHex": HEX}          the bytes on standard error (for text that is not UTF-8)
//   {"sleep": MS}               wait before the next action
//   {"silent": true}            do nothing
//   {"stopReadingStdin": true}  never read standard input again (its pipe fills up)
//   {"grandchild": true}        start a process of our own that lives until it is killed
//   {"exit": CODE}              exit with the code
//   {"crash": MESSAGE}          throw an uncaught error (stack trace on standard error, exit code 1)
import { appendFileSync, readFileSync } from "node:fs";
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

function loadRun() {
  const scriptPath = process.env.FAKE_GATEWAY_SCRIPT;
  if (!scriptPath) return { demo: true };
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

function writeLine(text) {
  process.stdout.write(text + "\n");
}

function writeFrame(frame) {
  writeLine(JSON.stringify(frame));
}

function substitute(value, commandId) {
  if (value === "$commandId") return commandId;
  if (Array.isArray(value)) return value.map((item) => substitute(item, commandId));
  if (value && typeof value === "object")
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, substitute(item, commandId)]));
  return value;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let stdinLines = null;
let stoppedReading = false;

async function perform(actions, commandId) {
  for (const action of actions ?? []) {
    if ("reply" in action) writeFrame({ type: "result", commandId, payload: substitute(action.reply, commandId) });
    else if ("replyError" in action)
      writeFrame({ type: "error", commandId, error: substitute(action.replyError, commandId) });
    else if ("replyNoPayload" in action) writeFrame({ type: "result", commandId });
    else if ("frame" in action) writeFrame(substitute(action.frame, commandId));
    else if ("raw" in action) writeLine(action.raw);
    else if ("stderr" in action) process.stderr.write(action.stderr + "\n");
    else if ("stderrHex" in action) process.stderr.write(Buffer.from(action.stderrHex, "hex"));
    else if ("sleep" in action) await sleep(action.sleep);
    else if ("stopReadingStdin" in action) {
      stoppedReading = true;
      stdinLines?.close();
      process.stdin.pause();
      process.stdin.removeAllListeners("data");
    } else if ("grandchild" in action) {
      const child = spawn(process.execPath, ["-e", "setInterval(() => {}, 1000)"], { stdio: "ignore" });
      record({ kind: "grandchild", child: child.pid });
    } else if ("exit" in action) process.exit(action.exit);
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

function sessionSummary(session) {
  return { sessionId: session.sessionId, title: session.title, messageCount: session.messages.length };
}

function event(name, data, commandId) {
  writeFrame({ type: "event", commandId, payload: { name, data } });
}

// Accepts the turn as a Gateway does, then streams `reply` in pieces and ends the turn.
async function streamReply(params, commandId, reply) {
  const sessionId = params.sessionId ?? `demo-session-${nextSession++}`;
  if (!sessions.has(sessionId)) sessions.set(sessionId, { sessionId, title: "Demo chat", messages: [] });
  const session = sessions.get(sessionId);
  const turnId = params.turnId ?? `demo-turn-${nextTurn++}`;
  session.messages.push({ role: "user", text: String(params.message ?? "") });
  event("session.status", { sessionId, turnId, status: "accepted" }, commandId);
  for (const piece of reply.match(/.{1,12}/gsu) ?? []) {
    await sleep(40);
    event("message.delta", { sessionId, turnId, text: piece }, commandId);
  }
  session.messages.push({ role: "assistant", text: reply });
  event("message.completed", { sessionId, turnId, text: reply }, commandId);
  event("session.status", { sessionId, turnId, status: "idle" }, commandId);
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
    case "session.list":
      return ok({ sessions: [...sessions.values()].map(sessionSummary) });
    case "session.create": {
      const sessionId = params.sessionId ?? `demo-session-${nextSession++}`;
      sessions.set(sessionId, { sessionId, title: "Demo chat", messages: [] });
      return ok(sessionSummary(sessions.get(sessionId)));
    }
    case "session.load":
    case "session.display_page": {
      const session = sessions.get(params.sessionId);
      return ok({ sessionId: params.sessionId, messages: session?.messages ?? [] });
    }
    case "session.reset":
    case "session.delete":
      if (name === "session.delete") sessions.delete(params.sessionId);
      else if (sessions.has(params.sessionId)) sessions.get(params.sessionId).messages = [];
      return ok({ sessionId: params.sessionId });
    case "session.update":
      return ok({ sessionId: params.sessionId });
    case "session.send":
      await streamEcho(params, commandId);
      return true;
    case "cua.send":
      await streamReply(params, commandId, "Computer use is not in the demo.");
      return true;
    default:
      return false;
  }
}

const callCounts = new Map();
function actionsFor(name, entry) {
  if (Array.isArray(entry)) return entry;
  const n = callCounts.get(name) ?? 0;
  callCounts.set(name, n + 1);
  return entry.calls[Math.min(n, entry.calls.length - 1)];
}

async function answer(frame) {
  if (!frame || frame.type !== "command") return;
  const name = frame.payload?.name;
  const commandId = frame.commandId;
  const params = frame.payload?.params ?? {};
  if (run.commands && name in run.commands) return perform(actionsFor(name, run.commands[name]), commandId);
  if (name in HANDSHAKE) return writeFrame({ type: "result", commandId, payload: { ok: true, data: HANDSHAKE[name] } });
  if (run.demo && (await demoCommand(name, params, commandId))) return;
  return perform(run.defaultCommand ?? [{ reply: { ok: true, data: null } }], commandId);
}

// Commands are answered one after another, in the order they arrive.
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
