// Filigro: the watermark overlay of the main screen.
#include "watermark/app/filigro.h"
#include "watermark/app/overlay_main.h"

int main() {
  return watermark::runOverlayProgram<filigro::ViewController, filigro::AppDelegate>(filigro::kVariant);
}
