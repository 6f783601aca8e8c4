// A scripted HTTP(S) service for tests and benchmarks, the base of every fake cloud service (identity, knowledge,
// marketplace). It listens on 127.0.0.1, port 0, over HTTP and, when asked, HTTPS with a certificate that the
// openssl CLI makes at start-up for a throw-away CA. It records every request and answers each one from a queue of
// scripted replies kept per method and path.
//
// As a module: import { startFakeHttpService } from "./fake_http_service.mjs";
//   const service = await startFakeHttpService({ https: true, routes: {...} });
//   service.httpPort, service.httpsPort, service.caFile, service.requests, service.script(method, path, replies),
//   service.clear(), service.close().
//   A later fake passes `handler(request, recorded)` to answer routes of its own: it returns a reply (below) or
//   undefined to fall through to the scripted queue; and `fallback(recorded)` for the reply of a request that
//   has no scripted one (undefined: the 404 below).
//
// As a program: node fake_http_service.mjs [--https] [--tls-dir=DIR] [--routes FILE]
//   --tls-dir=DIR serves HTTPS with the test's own DIR/server.key and DIR/server.pem (its CA: DIR/ca.pem), for
//   certificates that name hosts of the test's choosing.
//   --workers=N serves the HTTP side from N processes (Node's cluster: each connection goes to one of them in
//   turn), as a real server answers parallel connections, for benchmarks: quiet (nothing recorded, "requests"
//   answers an empty list), no HTTPS side, and scripted replies go to every worker.
//   prints one line {"ready":true,"http":PORT,"https":PORT|null,"ca":PATH|null} on standard output, then reads
//   one JSON command per line on standard input and answers each with one line:
//     {"op":"script","method":"GET","path":"/x","replies":[REPLY...]}  -> {"ok":true}
//     {"op":"requests"}                                                 -> {"requests":[RECORDED...]}
//     {"op":"clear"}                                                    -> {"ok":true} (requests and queues)
//   It exits when standard input closes.
//
// Routes (the --routes file, or options.routes): {"GET /path": [REPLY...], ...}. The path is matched without the
// query. Each request takes the first reply of its queue; the last reply stays when it has "repeat": true.
// Without a reply the answer is 404 {"error":{"message":"no scripted reply"}}.
//
// REPLY fields (all optional):
//   status (200), headers ({name: value} or [[name, value], ...]), body (text), bodyBase64, bodyJson (any value,
//   sent as JSON), bodyDeep (a level count: the body {"data": arrays nested that deep}, made when answered),
//   bodyRepeat {text, count} (a large body made of count copies, streamed), gzip (true: encode
//   the body), delayHeadMs (wait before the head), holdHeadWhile (a file path: the head waits while that file
//   exists, so a test can act between the request's arrival and its answer), noReply (true: keep the connection
//   open and never answer),
//   close (true: destroy the connection without answering), truncateAt (send the head with the full length and
//   only this many body bytes, then destroy the connection), hangAt (send the head with the full length and only
//   this many body bytes, then keep the connection open without sending more), trickleMs (send the head with the
//   full length, then one body byte every this many milliseconds, so no read time-out ever fires), chunked (true: no Content-Length,
//   the body goes in chunked transfer coding), repeat (see above), respond (a fake's own handler only: a function
//   (req, res) that writes the whole answer itself).
//
// RECORDED: {scheme, method, target (raw request target), path, headers ([[name, value], ...] in order), body
//   (text), bodyBase64, bodyLength (the bytes that came, kept or not), clientPort, at (arrival, Unix ms)}.
import { execFileSync } from "node:child_process";
import cluster from "node:cluster";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { gzipSync } from "node:zlib";

function makeCertificate() {
  const dir = mkdtempSync(join(tmpdir(), "kelvo-fake-tls-"));
  const openssl = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl("req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kelvo test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  openssl("req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1");
  writeFileSync(join(dir, "server.ext"),
    "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "2", "-extfile", "server.ext");
  return {
    dir,
    caFile: join(dir, "ca.pem"),
    key: readFileSync(join(dir, "server.key")),
    cert: readFileSync(join(dir, "server.pem")),
  };
}

function headerPairs(headers) {
  if (!headers) return [];
  if (Array.isArray(headers)) return headers;
  return Object.entries(headers);
}

function replyBody(reply) {
  if (reply.bodyBase64 !== undefined) return Buffer.from(reply.bodyBase64, "base64");
  if (reply.bodyJson !== undefined) return Buffer.from(JSON.stringify(reply.bodyJson));
  if (reply.bodyDeep !== undefined) return Buffer.from(`{"data":${"[".repeat(reply.bodyDeep)}${"]".repeat(reply.bodyDeep)}}`);
  return Buffer.from(reply.body ?? "");
}

function writeRepeated(res, text, count) {
  const chunkCopies = Math.max(1, Math.floor(65536 / Math.max(1, text.length)));
  const chunk = Buffer.from(text.repeat(chunkCopies));
  let left = count;
  const pump = () => {
    while (left > 0) {
      const copies = Math.min(left, chunkCopies);
      left -= copies;
      const piece = copies === chunkCopies ? chunk : chunk.subarray(0, copies * text.length);
      if (!res.write(piece)) {
        res.once("drain", pump);
        return;
      }
    }
    res.end();
  };
  pump();
}

function answer(req, res, reply) {
  if (reply.respond) {
    reply.respond(req, res);
    return;
  }
  if (reply.noReply) return;
  if (reply.close) {
    req.socket.destroy();
    return;
  }
  const send = () => {
    const headers = headerPairs(reply.headers);
    const status = reply.status ?? 200;
    if (reply.bodyRepeat) {
      const { text, count } = reply.bodyRepeat;
      const length = reply.chunked ? [] : [["Content-Length", String(text.length * count)]];
      res.writeHead(status, [...headers, ...length].flat());
      writeRepeated(res, text, count);
      return;
    }
    let body = replyBody(reply);
    const extra = [];
    if (reply.gzip) {
      body = gzipSync(body);
      extra.push(["Content-Encoding", "gzip"]);
    }
    if (!reply.chunked) extra.push(["Content-Length", String(body.length)]);
    res.writeHead(status, [...headers, ...extra].flat());
    if (reply.hangAt !== undefined) {
      res.flushHeaders();
      if (reply.hangAt > 0) res.write(body.subarray(0, reply.hangAt));
      return;
    }
    if (reply.trickleMs) {
      let sent = 0;
      const drip = () => {
        if (res.destroyed) return;
        if (sent >= body.length) return res.end();
        res.write(body.subarray(sent, sent + 1));
        sent += 1;
        setTimeout(drip, reply.trickleMs);
      };
      res.flushHeaders();
      drip();
      return;
    }
    if (reply.truncateAt !== undefined) {
      res.write(body.subarray(0, reply.truncateAt), () => req.socket.destroy());
      return;
    }
    res.end(req.method === "HEAD" ? undefined : body);
  };
  if (reply.holdHeadWhile) {
    const poll = () => (existsSync(reply.holdHeadWhile) ? setTimeout(poll, 5) : send());
    poll();
  } else if (reply.delayHeadMs) setTimeout(send, reply.delayHeadMs);
  else send();
}

export async function startFakeHttpService(options = {}) {
  const queues = new Map();
  const requests = [];
  const sockets = new Set();

  const script = (method, path, replies) => {
    const key = `${method.toUpperCase()} ${path}`;
    queues.set(key, [...(queues.get(key) ?? []), ...replies]);
  };
  for (const [key, replies] of Object.entries(options.routes ?? {})) {
    const [method, path] = key.split(" ");
    script(method, path, replies);
  }
  const takeReply = (method, path) => {
    const queue = queues.get(`${method} ${path}`);
    if (!queue || queue.length === 0) return undefined;
    if (queue.length === 1 && queue[0].repeat) return queue[0];
    return queue.shift();
  };

  const onRequest = (scheme) => (req, res) => {
    const chunks = [];
    let bodyLength = 0;
    // NB: Quiet services record nothing, so they keep no body either: a benchmark may send gigabytes. They still
    // count its bytes, so a reply can say how many came.
    req.on("data", (chunk) => {
      bodyLength += chunk.length;
      if (!options.quiet) chunks.push(chunk);
    });
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      const path = req.url.split("?")[0];
      const recorded = {
        scheme,
        method: req.method,
        target: req.url,
        path,
        headers: Array.from({ length: req.rawHeaders.length / 2 }, (_, i) => [req.rawHeaders[2 * i], req.rawHeaders[2 * i + 1]]),
        body: body.toString("utf8"),
        bodyBase64: body.toString("base64"),
        bodyLength,
        clientPort: req.socket.remotePort,
        at: Date.now(),
      };
      if (!options.quiet) requests.push(recorded);
      const own = options.handler ? options.handler(req, recorded) : undefined;
      const reply = own ?? takeReply(req.method, path) ?? options.fallback?.(recorded) ??
        { status: 404, bodyJson: { error: { message: "no scripted reply" } } };
      answer(req, res, reply);
    });
  };

  const track = (server) => {
    server.keepAliveTimeout = 65000;
    server.headersTimeout = 66000;
    server.requestTimeout = 0;
    server.on("connection", (socket) => {
      sockets.add(socket);
      socket.on("close", () => sockets.delete(socket));
    });
    return server;
  };
  const listen = (server) => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));

  const plain = track(http.createServer(onRequest("http")));
  const httpPort = await listen(plain);
  let secure = null;
  let httpsPort = null;
  let tls = null;
  if (options.https) {
    tls = options.tlsDir ? {
      dir: null,
      caFile: join(options.tlsDir, "ca.pem"),
      key: readFileSync(join(options.tlsDir, "server.key")),
      cert: readFileSync(join(options.tlsDir, "server.pem")),
    } : makeCertificate();
    secure = track(https.createServer({ key: tls.key, cert: tls.cert }, onRequest("https")));
    httpsPort = await listen(secure);
  }

  return {
    httpPort,
    httpsPort,
    caFile: tls ? tls.caFile : null,
    requests,
    script,
    clear() {
      requests.length = 0;
      queues.clear();
    },
    close() {
      for (const socket of sockets) socket.destroy();
      plain.close();
      if (secure) secure.close();
      if (tls?.dir) rmSync(tls.dir, { recursive: true, force: true });
    },
  };
}

// The program form of a fake built on this one: the command-line options above, `extra` merged into the
// service's options, then the ready line and the command loop on the standard streams. Answers the service, for
// a fake whose handlers need its ports.
export async function runFakeServiceProgram(extra = {}) {
  const args = process.argv.slice(2);
  const workers = Number(args.find((arg) => arg.startsWith("--workers="))?.slice("--workers=".length) ?? 0);
  if (workers > 0) return runWorkers(workers, extra);
  const routesAt = args.indexOf("--routes");
  const routes = routesAt >= 0 ? JSON.parse(readFileSync(args[routesAt + 1], "utf8")) : {};
  const tlsDir = args.find((arg) => arg.startsWith("--tls-dir="))?.slice("--tls-dir=".length);
  const service = await startFakeHttpService({
    https: args.includes("--https") || tlsDir !== undefined, tlsDir, quiet: args.includes("--quiet"), routes, ...extra,
  });
  const out = (value) => process.stdout.write(JSON.stringify(value) + "\n");
  out({ ready: true, http: service.httpPort, https: service.httpsPort, ca: service.caFile });
  serveControlLines(out, (command) => {
    if (command.op === "script") {
      service.script(command.method, command.path, command.replies ?? []);
      out({ ok: true });
    } else if (command.op === "requests") {
      out({ requests: service.requests });
    } else if (command.op === "clear") {
      service.clear();
      out({ ok: true });
    } else {
      out({ error: `unknown op ${command.op}` });
    }
  }, () => service.close());
  return service;
}

// The control channel on stdin: one JSON command a line, handed to `handle`; at its end, `close` and exit.
function serveControlLines(out, handle, close) {
  const lines = createInterface({ input: process.stdin });
  lines.on("line", (line) => {
    if (!line.trim()) return;
    let command;
    try {
      command = JSON.parse(line);
    } catch {
      out({ error: "command is not JSON" });
      return;
    }
    handle(command);
  });
  lines.on("close", () => {
    close();
    process.exit(0);
  });
}

// --workers=N: the primary process starts the workers (each runs this same program and takes this branch again),
// prints the ready line once all of them listen on the one port they share, and relays the commands.
async function runWorkers(count, extra) {
  const out = (value) => process.stdout.write(JSON.stringify(value) + "\n");
  if (cluster.isWorker) {
    const args = process.argv.slice(2);
    const routesAt = args.indexOf("--routes");
    const routes = routesAt >= 0 ? JSON.parse(readFileSync(args[routesAt + 1], "utf8")) : {};
    const service = await startFakeHttpService({ quiet: true, routes, ...extra, https: false });
    process.on("message", (command) => {
      if (command.op === "script") service.script(command.method, command.path, command.replies ?? []);
      else if (command.op === "clear") service.clear();
    });
    process.send({ port: service.httpPort });
    process.on("disconnect", () => process.exit(0));
    return service;
  }
  const ports = await Promise.all(Array.from({ length: count }, () => new Promise((resolve, reject) => {
    const worker = cluster.fork();
    worker.once("message", (message) => resolve(message.port));
    worker.once("exit", () => reject(new Error("a worker ended before it listened")));
  })));
  if (new Set(ports).size !== 1) throw new Error(`the workers listen on different ports: ${ports}`);
  out({ ready: true, http: ports[0], https: null, ca: null });
  serveControlLines(out, (command) => {
    if (command.op === "script" || command.op === "clear") {
      for (const worker of Object.values(cluster.workers)) worker.send(command);
      out({ ok: true });
    } else if (command.op === "requests") {
      out({ requests: [] });
    } else {
      out({ error: `unknown op ${command.op}` });
    }
  }, () => {
    for (const worker of Object.values(cluster.workers)) worker.kill();
  });
  return null;
}

if (import.meta.url === `file://${process.argv[1]}`) runFakeServiceProgram();
