/* A libXfixes stand-in that lacks XFixesGetCursorImage. */
int XFixesQueryVersion(void* display, int* major, int* minor) {
  (void)display;
  *major = 6;
  *minor = 0;
  return 1;
}
