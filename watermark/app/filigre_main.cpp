// Filigre: the watermark overlay of a second screen.
#include "watermark/app/filigre.h"
#include "watermark/app/overlay_main.h"

int main() {
  return watermark::runOverlayProgram<filigre::ViewController, filigre::AppDelegate>(filigre::kVariant);
}
