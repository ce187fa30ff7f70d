// A fragment program that colours every pixel orange (red 1, green 0.5, blue 0, alpha 1), in
// the syntax of the translator tests' Maxwell assembler. orange.bin is what the assembler makes
// of it; the test XlateTryIt.TheKeptProgramIsWhatTheAssemblerMakes checks that, and
// build/main/tests/zyq_translator_tests --gtest_also_run_disabled_tests
// --gtest_filter=XlateTryIt.DISABLED_WriteTheKeptProgram writes it again after a change.
.header fragment
.headerword 18, 0xF       // the program writes all four components of colour target 0
MOV32I R0, 0x3F800000     // red 1.0
MOV32I R1, 0x3F000000     // green 0.5
MOV32I R2, 0              // blue 0.0
MOV32I R3, 0x3F800000     // alpha 1.0
EXIT
