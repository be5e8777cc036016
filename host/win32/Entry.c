// The process's entry point in place of the C runtime's start-up code, which the player does not
// need otherwise: the stack aligned for SSE, the x87 unit reset to full precision as the runtime
// does (the math library's exponentials and sines run on it, and the rendered samples depend on
// its precision), then main(), which runs the static constructors and ends the process itself.
int main(void);

__attribute__((force_align_arg_pointer)) void q3Entry(void) {
    __asm__ volatile("fninit");
    main();
}

// Called by main() first: runs the static constructors (the linker lists them between a -1 and a
// 0), the last listed first, as the runtime's own would.
typedef void (*Constructor)(void);
extern Constructor __CTOR_LIST__[];

void __main(void) {
    unsigned n = 0;
    while (__CTOR_LIST__[n + 1]) ++n;
    for (; n > 0; --n) __CTOR_LIST__[n]();
}

// The static constructors register the destructors here. The runtime's table behind it is not
// there, and the player ends with ExitProcess, which would not run them: nothing is kept.
int atexit(void (*function)(void)) {
    (void)function;
    return 0;
}
