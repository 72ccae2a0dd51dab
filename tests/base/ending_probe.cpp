// A program whose worker ends its own component and then finishes its work
// after main has returned: the process must not end before that work is
// done. Writes "done" to the file named by argv[1] from the worker.
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/thread.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string out = argv[1];
  std::promise<void> handed;
  auto handed_f = handed.get_future();
  struct Component {
    base::Thread worker;
  };
  auto c = std::make_shared<Component>();
  std::promise<void> go;
  auto go_f = go.get_future().share();
  c->worker = base::Thread("ending-probe", [holder = c, go_f, &handed, out]() mutable {
    go_f.wait();
    holder.reset();  // the last owner: the worker is handed over
    handed.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(out) << "done";
  });
  c.reset();
  go.set_value();
  handed_f.wait();
  return 0;  // the exit handler waits for the worker
}
