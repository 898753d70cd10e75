// Preloaded with `node --import` into MCP servers under test: every listening socket binds
// 127.0.0.1 (the servers bind every interface on their own), and the port actually bound is
// reported on standard error as "QC_LISTENING <port>", so a test can ask for port 0.
import net from "node:net";

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (args[0] !== null && typeof args[0] === "object") {
    args[0] = { ...args[0], host: "127.0.0.1" };
  } else if (typeof args[0] === "number" || typeof args[0] === "string") {
    if (typeof args[1] === "string") args[1] = "127.0.0.1";
    else args.splice(1, 0, "127.0.0.1");
  }
  this.once("listening", () => {
    const address = this.address();
    if (address && typeof address === "object") process.stderr.write(`QC_LISTENING ${address.port}\n`);
  });
  return listen.apply(this, args);
};
