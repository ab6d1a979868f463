// Stands in for the ApplicationServices umbrella header in the syntax check
// of the macOS binding and its tests.
#import "../../apple_declarations.h"
