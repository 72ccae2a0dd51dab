/* A libnvidia-fbc.so.1 stand-in without NvFBCCreateInstance. */
int NvFBCSomethingElse(void) { return 0; }
