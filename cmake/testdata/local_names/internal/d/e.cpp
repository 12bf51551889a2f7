/*
 * Returns 3 from E(); its scaled() has internal linkage, so it doesn't clash with the one in
 * d.cpp.
 */
namespace {

long scaled(long x) { return 3 * x; }

}  // namespace

long E() { return scaled(1L); }
