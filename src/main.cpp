// natjoin INPUT OUTPUT: reads the query and the relations of INPUT, joins
// them left to right and writes OUTPUT: a copy of INPUT and the result.

#include "driver.h"

int main(int argc, char** argv) { return run_natjoin(argc, argv, nullptr); }
