// Calls the updater service with the real Connect client for Node.js and writes what the client
// saw. Usage: node client.mjs INPUT.json OUTPUT.json
//
// INPUT: one run or a list of runs, each {descriptor, socket, protocol: "connect" | "grpc" |
//        "grpcweb", http: "1.1" | "2", codec: "proto" | "json", gzip: bool, parallel: bool,
//        calls: [{method, request (protobuf JSON), timeoutMs, abortAfterMs}]}
// OUTPUT: per run, one entry per call: {ok, response (protobuf JSON), bytes (binary size), ms}
//         or {ok: false, code ("not_found"), message, ms}; a list of those for a list of runs.
import { readFileSync, writeFileSync } from "node:fs";
import * as net from "node:net";
import { createClient, ConnectError } from "@connectrpc/connect";
import {
  compressionGzip,
  createConnectTransport,
  createGrpcTransport,
  createGrpcWebTransport,
} from "@connectrpc/connect-node";
import { createFileRegistry, fromBinary, fromJson, toBinary, toJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";

const codeNames = [
  "ok", "canceled", "unknown", "invalid_argument", "deadline_exceeded", "not_found",
  "already_exists", "permission_denied", "resource_exhausted", "failed_precondition", "aborted",
  "out_of_range", "unimplemented", "internal", "unavailable", "data_loss", "unauthenticated",
];

export function service(descriptorPath) {
  const registry = createFileRegistry(
    fromBinary(FileDescriptorSetSchema, readFileSync(descriptorPath)),
  );
  return registry.getService("zarnu.updater.v1.UpdaterService");
}

export function transport(input) {
  const http2 = input.http === "2";
  const options = {
    baseUrl: "http://localhost",
    httpVersion: http2 ? "2" : "1.1",
    nodeOptions: http2
      ? { createConnection: () => net.connect(input.socket) }
      : { socketPath: input.socket },
    useBinaryFormat: input.codec !== "json",
  };
  if (input.gzip) {
    options.sendCompression = compressionGzip;
    options.acceptCompression = [compressionGzip];
    options.compressMinBytes = 0;
  } else {
    options.acceptCompression = [];
  }
  switch (input.protocol) {
    case "connect":
      return createConnectTransport(options);
    case "grpc":
      return createGrpcTransport(options);
    case "grpcweb":
      return createGrpcWebTransport(options);
  }
  throw new Error(`unknown protocol ${input.protocol}`);
}

async function call(client, svc, c) {
  const method = svc.methods.find((m) => m.localName === c.method);
  const request = fromJson(method.input, c.request ?? {});
  const options = {};
  if (c.timeoutMs) options.timeoutMs = c.timeoutMs;
  if (c.abortAfterMs) {
    const abort = new AbortController();
    setTimeout(() => abort.abort(), c.abortAfterMs);
    options.signal = abort.signal;
  }
  const start = performance.now();
  try {
    const response = await client[c.method](request, options);
    return {
      ok: true,
      response: toJson(method.output, response),
      bytes: toBinary(method.output, response).length,
      ms: performance.now() - start,
    };
  } catch (e) {
    const err = ConnectError.from(e);
    return {
      ok: false,
      code: codeNames[err.code] ?? String(err.code),
      message: err.rawMessage,
      ms: performance.now() - start,
    };
  }
}

if (process.argv[1] && import.meta.url.endsWith(process.argv[1].split("/").pop())) {
  const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
  const runs = [];
  for (const run of Array.isArray(input) ? input : [input]) {
    const svc = service(run.descriptor);
    const client = createClient(svc, transport(run));
    let results;
    if (run.parallel) {
      results = await Promise.all(run.calls.map((c) => call(client, svc, c)));
    } else {
      results = [];
      for (const c of run.calls) results.push(await call(client, svc, c));
    }
    runs.push(results);
  }
  writeFileSync(process.argv[3], JSON.stringify(Array.isArray(input) ? runs : runs[0]));
  process.exit(0);
}
