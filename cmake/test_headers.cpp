// The program that carries the test programs' precompiled header (cmake/Dravel.cmake): it compiles
// the header with the tests' flags and runs no test of its own.
