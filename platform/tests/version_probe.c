/* A library with nothing in it but the build's version stamp. */
int kvversionprobe_answer(void) { return 42; }
