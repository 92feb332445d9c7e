// Program entry: command line, banner, then the server runs until the process is ended.
#include "rtmp/rtmp_manager.h"
#include "runtime/diag.h"
#include "runtime/time_text.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) parse_argv(argc, i, argv);
  diag("morvalentix the most efficient live server --- Ver 1.0 ( %s )", build_banner().c_str());
  // Without the coroutine library nothing can run at all.
  if (!rtmpManager.begin()) return 1;
  rtmpManager.run();
  rtmpManager.end();
  return 0;
}
