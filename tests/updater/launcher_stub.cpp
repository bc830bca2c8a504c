// A stand-in for a launcher build in the self-update tests, small enough to
// be served in a few pieces: started with the version switch it writes its
// answer, the text in `qvl_stub_answer` after the marker, as it is, and ends
// with 0; an answer of "hang" makes it wait for ever instead. Started any
// other way it ends with 3. The tests write the answer into a copy's bytes
// (stub_package.h), so one build stands in for every version.
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern "C" {
// Not const: the compiler must read what the copy's bytes hold.
char qvl_stub_answer[96] = "@@qvl-stub-answer@@";
}

#ifdef QVL_STUB_NEEDS_LIBRARY
extern "C" int qvl_stub_absent_library_value();
#endif

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return 3;
#ifdef QVL_STUB_NEEDS_LIBRARY
  if (qvl_stub_absent_library_value() != 1) return 4;
#endif
  const char* answer = qvl_stub_answer + std::strlen("@@qvl-stub-answer@@");
  if (std::strcmp(answer, "hang") == 0) {
    for (;;) ::pause();
  }
  std::fputs(answer, stdout);
  return 0;
}
