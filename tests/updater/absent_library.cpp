// A shared library that the stand-in launcher built against it needs, and
// that no search path of the loader holds when that stand-in starts.
extern "C" int qvl_stub_absent_library_value() { return 1; }
