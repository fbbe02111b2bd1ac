/*
 * Supplies the identifier lists the guards act on and the matching that goes with them. The
 * builders return a fresh vector on each call, which the caller may extend and then keeps; the
 * Linux entries from the platform are appended to the built-in ones. The lists come out in mixed
 * case, so a guard adds its policy's entries first, lowers the whole list with
 * convertUppercaseToLowercase and only then asks listContains. The browser guard's list is the
 * full one with some entries taken out, and that step has to happen before the lowering.
 */
#include "captureguard/capture_lists.h"

#include <algorithm>

#include "platform/linux_applications.h"

namespace captureguard {

// Several entries hold capitals, such as "com.zzd.Xnip", and match nothing in listContains until
// the list is lowered. Changing the spelling of an entry here also means changing it in
// kBrowserExcludedCaptureApps, which is compared with it exactly.
std::vector<std::string> addCaptureAppList() {
  std::vector<std::string> list{
      "com.apple.grab", "com.monosnap.monosnap", "com.boniten.screencapturelite", "org.photoscape.photoscapex",
      "com.evernote.evernote", "com.apowersoft.screenshotfree", "com.fasthatchapps.gifgrabberosx",
      "com.txtlabs.browseshot", "com.txtlabs.screenshotpsd", "com.makingbetter.screencapturetoollite",
      "org.ruhenheim.kiritori", "com.yuchenstudios.signaturescreen", "kr.kimsang.partialcapture",
      "com.heron.screencapturerecorderfree", "com.eagle.screenrecordercapturerfree", "com.nchsoftware.debutfree",
      "com.innovationtechnology.capturescreenlite", "ro.nextwave.snappy", "com.zxappcom.screenrecorderstudiofree",
      "com.easymac.screenrecorderlite", "com.dfavteams.screencompressprolite", "com.quicksofts.screenrecordreduxlite",
      "com.jumsoft.keynote.toolbox", "com.zxappcom.camerarecordtoollite", "com.zxappcom.camerarecordprolite",
      "com.jumpshare.jumpshare", "com.drewwilson.screeny", "com.timetofun.smartscreentoolcapturevideomin",
      "cc.inlandsea.fullframe", "com.jumsoft.toolboxforpages", "com.shafersystems.notatemacos.notate",
      "com.yaoyuping.screenrecorderrobotLite", "com.skillbrains.lightshot", "com.rippletraining.learningimovie",
      "com.yaoyuping.audiorecorderlite", "com.kitestack.explainer.mas", "io.quickcast.quickcast",
      "com.yaoyuping.camerarecorderlite", "com.hp.easyscanmac", "com.gmsoft.cloudspyserver2",
      "com.yaoyuping.screen-recordlite", "com.malcolmhall.screenshotmenu", "com.squidmelon.screen-utility",
      "com.nonlineareducating.aom000846", "com.supersoft.screenrecordprolite",
      "com.theitspecialistsllc.screenrecordinglite", "com.senstic.osx.camWizrecorder", "co.tanuki.restoretimestampps4",
      "com.grabilla.screenshot", "com.apowersoft.apowersoftscreenrecorder", "com.seasoft.freescreenrecorder",
      "com.yaoyuping.screen-recordfree", "com.supersoft.audiorecordproLite", "com.seasoft.screenshots",
      "com.digitalsofts.allaudiorecorderstudiolite", "com.zxappcom.anyaudiorecorderprolite", "kr.kimsang.fullmirror",
      "com.alavasoft.screenotefree", "com.staticz.iris", "com.shengapps.osx.ripcorder-screen",
      "com.littlebigmonster.omnisnap", "com.Innovationtechnology.screenrecordutilitylite", "com.quicksofts.audioproLite",
      "com.rblsoftware.screenrecorderfree", "com.yaoyuping.screenshoterlite", "com.polytonic.polycam",
      "com.woojooin.grabAll", "com.jumsoft.toolboxformsoffice.osx", "us.freshout.recordit",
      "com.integritytechnology.screencapturerlite", "tw.idv.swordsoft.screeninkFree",
      "com.innovationtechnology.screenrecordingtoolslite", "com.qiufengwang.screengrabfree",
      "com.dummyapp.videobrowserlite", "com.lonasoft.iathome", "com.joxi.joxi", "com.superapp.superscreelite",
      "com.everydaytools.screenvideoshothotkeyinapp", "com.tencent.jietumac", "com.huqin.map-snapshot-lite",
      "net.milos-and-slavica.screen-bandit", "com.auditionmagic.amstudio", "com.owely.owely", "com.streamable.desktop",
      "net.nakajijapan.sengiri", "jp.ez-style.appid.codepiece", "net.yufuan.videostillerLite",
      "corp.rad.hotshot.macos", "com.apple.preview", "net.nakajijapan.Teitenkansoku", "com.apple.Image_Capture",
      "com.apple.screencaptureui", "com.apple.screenshot.launcher", "com.skitch.skitch", "com.techsmith.snagit2019",
      "com.wegenerlabs.finalshot", "co.nimbusweb.nimbuscapture", "com.lightenpdf.screencapture",
      "com.screenshot.iscreenshoter", "com.apple.screensharing", "com.zhangxx.iscreenshot",
      "com.globaldelight.CaptoMAS", "com.zzd.Xnip", "com.mac.utility.screen.recorder", "com.majimakharu.grabit",
      "com.wondershare.democreatorrecord", "com.TechSmith.SupportSnagit", "org.getgreenshot.Greenshot",
      "com.naver.Whale", "com.techsmith.snagit", "com.droplr.droplr-mac", "com.nexsnap.app",
      "com.screenrecorder.screenrecordermac", "com.mahtca.macos.snip-my", "com.robz.pixease",
      "com.linebreak.CloudAppMacOSX",
  };
  // The same kinds of tools on a Linux desktop, as the platform identifies them.
  for (auto& tool : platform::linuxCaptureApplications()) list.push_back(std::move(tool));
  return list;
}

// These 17 entries are compared byte for byte with addCaptureAppList(): written as "com.zzd.xnip",
// the entry would no longer take out "com.zzd.Xnip". The vector is built during static
// initialization, so addBrowserCaptureAppList() must not be called from another file's static
// initializer, which may run earlier.
const std::vector<std::string> kBrowserExcludedCaptureApps{
    "com.screenshot.iscreenshoter", "com.apple.screensharing", "com.zhangxx.iscreenshot",
    "com.globaldelight.CaptoMAS", "com.zzd.Xnip", "com.mac.utility.screen.recorder",
    "com.wondershare.democreatorrecord", "com.TechSmith.SupportSnagit", "org.getgreenshot.Greenshot",
    "com.naver.Whale", "com.techsmith.snagit", "com.droplr.droplr-mac", "com.nexsnap.app",
    "com.screenrecorder.screenrecordermac", "com.mahtca.macos.snip-my", "com.robz.pixease",
    "com.linebreak.CloudAppMacOSX",
};

std::vector<std::string> addBrowserCaptureAppList() {
  auto list = addCaptureAppList();
  // Whole entries are compared, not prefixes: "com.techsmith.snagit" is removed while
  // "com.techsmith.snagit2019" stays. The entries that remain keep their order, and the Linux ones
  // pass through the same test.
  std::erase_if(list, [](const std::string& entry) {
    return std::find(kBrowserExcludedCaptureApps.begin(), kBrowserExcludedCaptureApps.end(), entry) !=
           kBrowserExcludedCaptureApps.end();
  });
  return list;
}

// Mixed case here too ("com.rsupport.RVServiceRecovery"), so this list needs the same lowering
// before it is matched.
std::vector<std::string> addRemoteAppList() {
  std::vector<std::string> list{
      "com.rsupport.rchost.rsnet", "com.rsupport.rv.xpc.rvservice", "com.rsupport.RVServiceRecovery",
      "com.rsupport.rvsimplelauncherex", "com.philandro.anydesk", "com.teamviewer.teamviewer",
      "net.anysupport.anysupporthost", "com.microsoft.rdc.macos", "cisco-systems.spark",
      "com.cisco.webexmeetingsapp", "us.zoom.xos", "com.sds.webconferencepro", "com.carriez.rustdesk",
      "com.google.chrome.remote_desktop.native-messaging-host",
  };
  // Linux desktop-sharing servers; the Linux builds of the products above carry their identifiers.
  for (auto& server : platform::linuxRemoteApplications()) list.push_back(std::move(server));
  return list;
}

std::string lowercased(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    // The range test keeps digits, "-", "." and the bytes of multi-byte UTF-8 characters out of
    // the arithmetic. For "G" it gives 71 - 65 + 97 = 103, which is "g".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

// The lowered copies are complete before the list is emptied, because they are made from its
// entries. Running it again on a lowered list changes nothing.
void convertUppercaseToLowercase(std::vector<std::string>& list) {
  std::vector<std::string> tempAppList;
  tempAppList.reserve(list.size());
  for (const auto& entry : list) tempAppList.push_back(lowercased(entry));
  list.clear();
  list.insert(list.end(), tempAppList.begin(), tempAppList.end());
}

// Only the identifier is lowered, never the list: "com.zzd.Xnip" is looked up as "com.zzd.xnip"
// and would miss an entry still written with its capital. The whole identifier has to be equal, so
// a helper with a longer identifier needs an entry of its own.
bool listContains(const std::vector<std::string>& list, const std::optional<std::string>& identifier) {
  if (!identifier) return false;
  const std::string lower = lowercased(*identifier);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

// Matches by bundle identifier alone; the application's other properties play no part.
bool listContains(const std::vector<std::string>& list, const platform::RunningApplication& application) {
  return listContains(list, application.bundleIdentifier);
}

std::string describeList(const std::vector<std::string>& list) {
  std::string text = "(";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The separator goes before each entry but the first, so {"a", "b"} gives "(a, b)" and an
    // empty list gives "()". Entries are not quoted, so one that holds a comma reads like two.
    if (i) text += ", ";
    text += list[i];
  }
  return text + ")";
}

}  // namespace captureguard
