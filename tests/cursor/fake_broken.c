/* A library stand-in whose own dependency is missing: it never loads. */
int qv_fake_broken_marker(void) { return 0; }
