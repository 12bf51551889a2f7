// The baseline of bench/rpc.sh: the updater service with the canned answers of rpc_bench.cpp,
// served by connect-node's own server. Usage: node rpc_server.mjs DESCRIPTOR H1_SOCKET H2_SOCKET
// (HTTP/1.1 on the first socket, cleartext HTTP/2 on the second).
import * as http from "node:http";
import * as http2 from "node:http2";
import { unlinkSync } from "node:fs";
import { Code, ConnectError } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";
import { fromJson } from "@bufbuild/protobuf";
import { service } from "./client.mjs";

const [descriptor, h1Socket, h2Socket] = process.argv.slice(2);
const svc = service(descriptor);
const output = (name) => svc.methods.find((m) => m.localName === name).output;
const status = fromJson(output("getStatus"), {
  currentVersion: "1.4.0",
  releases: [
    { version: "1.5.0", notes: "Faster search; fixes for shared mailboxes." },
    { version: "1.4.1" },
  ],
  rollbackVersion: "1.3.2",
  snapshots: true,
  rollbackSnapshotAt: "2026-12-01T10:00:00.500Z",
});
const impl = {
  getStatus: () => status,
  getUpgrade: () => ({}),
  rollback: () => {
    throw new ConnectError("there is nothing to undo", Code.FailedPrecondition);
  },
  startUpgrade: () => {
    throw new ConnectError("an upgrade or rollback is already running", Code.Aborted);
  },
};
const handler = connectNodeAdapter({ routes: (router) => router.service(svc, impl) });
for (const path of [h1Socket, h2Socket]) {
  try {
    unlinkSync(path);
  } catch {}
}
http.createServer(handler).listen(h1Socket);
http2.createServer(handler).listen(h2Socket);
const stop = () => process.exit(0);
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
