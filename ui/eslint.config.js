// ESLint checks one thing here: which folder of src/ may import which. Types are tsc's job.
import tsParser from "@typescript-eslint/parser";
import { createTypeScriptImportResolver } from "eslint-import-resolver-typescript";
import importX from "eslint-plugin-import-x";

const features = ["login", "sessions", "settings", "sftp", "terminal"];
const tests = ["src/**/*.test.{ts,tsx}", "src/test/**"];

// A feature imports no other feature and not the app: MainLayout wires them with props. A
// feature's tests may draw under the app's theme, as the page does.
const featureZones = (forTests) =>
  features.flatMap((feature) => [
    {
      target: `./src/${feature}`,
      from: "./src/app",
      except: forTests ? ["./theme.ts"] : [],
      message: "A feature does not import the app; the app passes it what it needs.",
    },
    ...features
      .filter((other) => other !== feature)
      .map((other) => ({
        target: `./src/${feature}`,
        from: `./src/${other}`,
        message: "Features do not import one another; MainLayout wires them with props.",
      })),
  ]);

// What every feature uses imports no feature and not the app.
const sharedZones = ["./src/app", ...features.map((feature) => `./src/${feature}`)].map((from) => ({
  target: ["./src/platform", "./src/records.ts", "./src/error-text.ts", "./src/notify.ts"],
  from,
  message: "Shared code does not import a feature or the app.",
}));

// Only a folder's api.ts reaches the transport: components use hooks, hooks use api.ts.
const platformZone = {
  target: `./src/{app,${features.join(",")}}/**/!(api).{ts,tsx}`,
  from: "./src/platform",
  message: "Only api.ts calls the platform; components use hooks, hooks use api.ts.",
};

const boundaries = (zones) => ({
  "import-x/no-restricted-paths": ["error", { basePath: import.meta.dirname, zones }],
});

export default [
  {
    files: ["src/**/*.{ts,tsx}"],
    languageOptions: { parser: tsParser },
    plugins: { "import-x": importX },
    settings: {
      "import-x/resolver-next": [createTypeScriptImportResolver({ project: `${import.meta.dirname}/tsconfig.json` })],
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: tests,
    rules: boundaries([...featureZones(false), ...sharedZones, platformZone]),
  },
  {
    files: tests,
    rules: boundaries([...featureZones(true), ...sharedZones, platformZone]),
  },
];
