// The launcher of mongotest's "memory" backend: an in-memory MongoDB wire-protocol server
// (mongo-java-server with its memory backend) bound to the host and port on the command line.
//
//   java -jar mongotest-memory.jar 127.0.0.1 PORT
//
// Every database lives in this process's heap and is gone when it ends. It serves until it is
// stopped by a signal; SIGTERM closes the listening socket and the connections first.
package mongotest.memory;

import de.bwaldvogel.mongo.MongoServer;
import de.bwaldvogel.mongo.backend.memory.MemoryBackend;
import java.util.concurrent.CountDownLatch;

public final class MemoryServer {
  private MemoryServer() {}

  public static void main(String[] args) throws InterruptedException {
    if (args.length != 2) {
      System.err.println("usage: mongotest-memory HOST PORT");
      System.exit(2);
    }
    final String host = args[0];
    int port = -1;
    try {
      port = Integer.parseInt(args[1]);
    } catch (NumberFormatException e) {
      // reported below
    }
    if (port < 1 || port > 65535) {
      System.err.println("mongotest-memory: invalid port \"" + args[1] + "\"");
      System.exit(2);
    }

    final MongoServer server = new MongoServer(new MemoryBackend());
    try {
      server.bind(host, port);
    } catch (RuntimeException e) {
      // The server's event loops are already running: leave through exit, not by returning.
      System.err.println("mongotest-memory: cannot listen on " + host + ":" + port + ": " + e);
      System.exit(1);
    }
    Runtime.getRuntime().addShutdownHook(new Thread(server::shutdownNow, "shutdown"));
    System.out.println("mongotest-memory: listening on " + server.getLocalAddress());
    new CountDownLatch(1).await();  // serve until a signal ends the process
  }
}
