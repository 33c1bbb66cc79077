/* Child process of the thread-start test: a C program, so that the C++
 * library comes with the module it loads, as the Python extension brings it
 * into an interpreter, and each thread's share of that library's
 * thread-local storage is allocated from the heap on first use. The module
 * puts up the heap wall of nq_test/heap_wall.h, linked in here.
 * Usage: thread_start_host <module> <case>; the exit status is the case's. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <module> <case>\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  int (*run)(const char*) = (int (*)(const char*))dlsym(module, "nq_thread_start_case");
  if (run == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  return run(argv[2]);
}
