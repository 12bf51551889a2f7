// The load of bench/rpc.sh: GetStatus called back to back by N callers sharing one client, for
// a while, after a warm-up. Usage: node rpc_load.mjs DESCRIPTOR SECONDS TARGET...
// where TARGET is name=protocol,http,codec,callers,h1socket,h2socket. Prints one line per
// target: name protocol http codec callers p50_ms p99_ms calls_per_s.
import { createClient } from "@connectrpc/connect";
import { service, transport } from "./client.mjs";

const [descriptor, seconds, ...targets] = process.argv.slice(2);
const svc = service(descriptor);

async function measure(client, callers, ms) {
  const latencies = [];
  const end = performance.now() + ms;
  await Promise.all(
    Array.from({ length: callers }, async () => {
      while (performance.now() < end) {
        const t = performance.now();
        await client.getStatus({});
        latencies.push(performance.now() - t);
      }
    }),
  );
  return latencies;
}

for (const target of targets) {
  const [name, fields] = target.split("=");
  const [protocol, httpVersion, codec, callers, h1, h2] = fields.split(",");
  const socket = httpVersion === "2" ? h2 : h1;
  const client = createClient(svc, transport({ socket, protocol, http: httpVersion, codec }));
  await measure(client, Number(callers), 300);
  const start = performance.now();
  const lat = await measure(client, Number(callers), Number(seconds) * 1000);
  const elapsed = (performance.now() - start) / 1000;
  lat.sort((a, b) => a - b);
  const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
  console.log(
    [name, protocol, httpVersion, codec, callers, q(0.5).toFixed(3), q(0.99).toFixed(3),
      (lat.length / elapsed).toFixed(0)].join(" "),
  );
}
process.exit(0);
