// Marks the program as a test: a call reserved for a loop's thread that comes
// from another thread aborts it (relay/foundation/loop_thread.h), where the
// shipped programs log and go on.
extern "C" const bool brevalt_failed_loop_checks_end_program = true;
