// What several screens share for the life of the page; persistence is the host's business.
export const session = {
  activeInstancePath: "",
  activePortalUrl: "",
  activeLocalOnly: false,
  portalAddresses: [], // every address of the saved portal, the saved one first
  previousScreen: "welcome", // where "Back" leads from the manual address and the platform note
};
