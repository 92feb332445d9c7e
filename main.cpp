// Placeholder entry until the server control lands.
#include "runtime/diag.h"
int main() {
  diag("morvalentix");
  return 0;
}
